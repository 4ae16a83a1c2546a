#pragma once
// RAII for XCB handles, shared by every X11 backend (capture, input, clipboard, permissions).
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace vazodizovo::xcb {

struct DisconnectDeleter {
    void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, DisconnectDeleter>;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
// Replies, errors and events come from malloc.
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Connects to `display` (empty: $DISPLAY). Never null: a failed connection is an XCB error
// object that answers xcb_connection_has_error. Safe to call from any thread at once.
Connection connect(const std::string& display, int* screen = nullptr);

}  // namespace vazodizovo::xcb

#pragma once
// The XCB helpers every X11 backend shares (capture, displays, input, clipboard, permissions):
// RAII handles, the one way to connect, the screen lookup and atoms.
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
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

// The screen of that number, or null.
xcb_screen_t* screenOf(xcb_connection_t* c, int number);

// The atom of that name (interned), or none.
xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name);

// Atoms and their names, each asked of the server once. One thread at a time.
class AtomNames {
  public:
    explicit AtomNames(xcb_connection_t* c) : c_(c) {}
    xcb_atom_t atom(const std::string& name);
    // Empty when the server does not know the atom.
    std::string name(xcb_atom_t atom);

  private:
    xcb_connection_t* c_;
    std::map<xcb_atom_t, std::string> names_;
};

// A connection and the screen it was opened on.
class Display {
  public:
    // Empty name: $DISPLAY.
    explicit Display(const std::string& name);
    // The connection stands (it may still lack the screen).
    bool ok() const { return xcb_connection_has_error(conn_.get()) == 0; }
    // It stands and has its screen.
    bool usable() const { return screen_ != nullptr && ok(); }
    xcb_connection_t* get() const noexcept { return conn_.get(); }
    xcb_screen_t* screen() const noexcept { return screen_; }
    xcb_window_t root() const noexcept { return screen_ ? screen_->root : XCB_NONE; }

  private:
    Connection conn_;
    xcb_screen_t* screen_ = nullptr;
};

// Whether this client may read the root window (one pixel of it: the SECURITY extension refuses
// it to untrusted clients). False without a usable display.
bool canReadRoot(const Display& display);

}  // namespace vazodizovo::xcb

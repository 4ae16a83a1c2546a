/*
 * XCB helpers for the input and clipboard backends: finding a screen by its number, and interning
 * an atom by name with a blocking round trip.
 */
#pragma once
// RAII for the XCB handles of the input and clipboard backends.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/support/xcb.hpp"

namespace vazodizovo::x11 {

using xcb::connect;
using xcb::Connection;
using xcb::Reply;

// Walks the setup's root screens in order. A negative number, or one past the last screen, gives
// nullptr.
inline xcb_screen_t* screenOf(xcb_connection_t* c, int number) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
        if (i == number) {
            return it.data;
        }
    }
    return nullptr;
}

// only_if_exists is 0, so the server creates the atom if needed. A failed reply gives
// XCB_ATOM_NONE.
inline xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c,
        xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::char_traits<char>::length(name)),
                        name),
        nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace vazodizovo::x11

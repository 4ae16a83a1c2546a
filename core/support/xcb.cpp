/*
 * Thin helpers over XCB. connect serialises connection setup, and screenOf and internAtom query
 * the setup data and the server. AtomNames caches atom and name pairs in one map keyed by atom,
 * asking the server only on a miss. Display opens a connection and picks the screen its name
 * selects. canReadRoot checks that one pixel of the root window can be fetched.
 */
#include "core/support/xcb.hpp"

#include <mutex>

namespace vazodizovo::xcb {

Connection connect(const std::string& display, int* screen) {
    // xcb_connect finds the display's cookie through libXau, which builds the authority
    // file's name in a static buffer: two connections opened at once would race on it.
    static std::mutex connecting;
    std::lock_guard guard(connecting);
    // An empty string passes null, so xcb_connect uses the DISPLAY environment variable; it also
    // writes the screen number taken from the display name.
    return Connection(xcb_connect(display.empty() ? nullptr : display.c_str(), screen));
}

xcb_screen_t* screenOf(xcb_connection_t* c, int number) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Walks the roots in order; a number that is negative or past the last screen gives null.
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
        if (i == number) {
            return it.data;
        }
    }
    return nullptr;
}

xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name) {
    // only_if_exists is 0, so the server creates the atom if it has none; a failed reply gives
    // XCB_ATOM_NONE.
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_atom_t AtomNames::atom(const std::string& name) {
    // The map is keyed by atom, so a lookup by name scans every entry.
    for (const auto& [a, n] : names_) {
        if (n == name) {
            return a;
        }
    }
    const xcb_atom_t a = internAtom(c_, name);
    names_[a] = name;
    return a;
}

std::string AtomNames::name(xcb_atom_t atom) {
    if (auto it = names_.find(atom); it != names_.end()) {
        return it->second;
    }
    Reply<xcb_get_atom_name_reply_t> r(
        xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
    std::string name;
    if (r) {
        name.assign(xcb_get_atom_name_name(r.get()),
                    static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
    }
    // The empty name from a failed reply is cached too, so the server is not asked again for that
    // atom.
    names_[atom] = name;
    return name;
}

Display::Display(const std::string& name) {
    int number = 0;
    conn_ = connect(name, &number);
    // The screen is looked up only on a working connection.
    if (ok()) {
        screen_ = screenOf(conn_.get(), number);
    }
}

bool canReadRoot(const Display& display) {
    if (!display.usable()) {
        return false;
    }
    xcb_connection_t* c = display.get();
    xcb_generic_error_t* rawError = nullptr;
    // Asks for a 1×1 Z-pixmap at the root's origin with all planes; an error comes back through
    // rawError and not as an event.
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, display.root(), 0, 0, 1, 1, ~0u),
        &rawError));
    Reply<xcb_generic_error_t> error(rawError);
    // The root counts as readable only when an image came back and no error did.
    return image != nullptr && error == nullptr;
}

}  // namespace vazodizovo::xcb

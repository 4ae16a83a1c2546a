/*
 * Marks a Qt window on X11 as kept above the others and shown on every desktop, talking xcb
 * directly over the connection Qt already holds. It interns the EWMH atoms by name, merges ABOVE
 * and STICKY into the window's existing _NET_WM_STATE list, sets _NET_WM_DESKTOP, and then also
 * sends a client message to the root window so that a window manager already managing the window
 * applies the change. Every xcb reply is heap-allocated and released through Reply.
 */
#include "app/qt/x11_window_hints.hpp"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace vazodizovo {

namespace {

// xcb returns replies that the caller must release with free(); this deleter lets unique_ptr do it
// on every return path.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Passes only_if_exists 0, so the server creates an unknown name; a failed request gives a null
// reply, which is mapped to XCB_ATOM_NONE so callers test a single value.
xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.data()),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

void setX11AboveAndSticky(QWidget& window) {
    // The native interface is null when the platform is not X11, which is the case where nothing
    // happens.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) {
        return;
    }
    xcb_connection_t* connection = x11->connection();
    // winId() creates the native window if it does not exist yet, so the id is usable before the
    // window is shown.
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    const xcb_atom_t above = atom(connection, "_NET_WM_STATE_ABOVE");
    const xcb_atom_t sticky = atom(connection, "_NET_WM_STATE_STICKY");
    const xcb_atom_t desktop = atom(connection, "_NET_WM_DESKTOP");
    // Without these three atoms no state can be set; _NET_WM_DESKTOP is optional and only skipped
    // below.
    if (state == XCB_ATOM_NONE || above == XCB_ATOM_NONE || sticky == XCB_ATOM_NONE) {
        return;
    }

    // Keep whatever states are already there; the window manager reads them at mapping.
    std::vector<xcb_atom_t> states;
    // Asks for up to 64 four-byte units of the current list, typed as atoms.
    Reply<xcb_get_property_reply_t> current(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (current && current->format == 32) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
        // The value length is in bytes, so dividing by 4 gives the atom count: 8 bytes give 2
        // atoms.
        states.assign(values, values + xcb_get_property_value_length(current.get()) / 4);
    }
    // Appending only missing atoms keeps the list free of duplicates when this is called twice.
    for (xcb_atom_t wanted : {above, sticky}) {
        if (std::find(states.begin(), states.end(), wanted) == states.end()) {
            states.push_back(wanted);
        }
    }
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(states.size()), states.data());
    if (desktop != XCB_ATOM_NONE) {
        const uint32_t everyDesktop = 0xFFFFFFFFu;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32,
                            1, &everyDesktop);
    }

    // A window manager already managing the window takes requests instead (harmless otherwise).
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = state;
    event.data.data32[0] = 1;  // add
    event.data.data32[1] = above;
    event.data.data32[2] = sticky;
    event.data.data32[3] = 1;  // from an application
    // Sent to the root with the substructure masks and no propagation, which is how EWMH requests
    // reach the window manager.
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // Nothing here waits for a reply after these requests, so the buffer is pushed out explicitly.
    xcb_flush(connection);
}

}  // namespace vazodizovo

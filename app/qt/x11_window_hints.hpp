#pragma once
// The window-manager hints that keep a window above the others and on every desktop.
class QWidget;

namespace vazodizovo {

// On X11: _NET_WM_STATE gains _NET_WM_STATE_ABOVE and _NET_WM_STATE_STICKY, and _NET_WM_DESKTOP
// is "all desktops", both as properties (read by the window manager when it maps the window)
// and as requests to a running window manager. Elsewhere nothing happens.
void setX11AboveAndSticky(QWidget& window);

}  // namespace vazodizovo

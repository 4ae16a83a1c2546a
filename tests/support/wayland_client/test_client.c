/* A fullscreen Wayland client for the tests: it paints four known colours (one per quadrant of
 * its surface) and prints, one line each, what it receives: "ready W H", "motion X Y",
 * "button CODE STATE", "axis AXIS STEPS", "key CODE STATE", "focus", "selection TEXT" (the
 * clipboard's text once it can read it, hex-encoded). Lines on stdin: "copy TEXT" puts TEXT on
 * the clipboard, "read" reads the clipboard again, "animate" redraws a moving picture at every
 * frame the compositor asks for (full motion, for benchmarks), "quit". */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

/* Quadrant colours, 0xAARRGGBB: top-left red, top-right green, bottom-left blue, bottom-right
 * white. */
static const uint32_t kColours[4] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};

/* All client state in one record, zeroed in main() and passed as user data to every listener, so
   each callback reads and updates the same fields. */
struct client {
    struct wl_display* display;
    struct wl_compositor* compositor;
    struct wl_shm* shm;
    struct xdg_wm_base* wm;
    struct wl_seat* seat;
    struct wl_pointer* pointer;
    struct wl_keyboard* keyboard;
    struct wl_data_device_manager* ddm;
    struct wl_data_device* device;
    struct wl_surface* surface;
    struct xdg_surface* xdg;
    struct xdg_toplevel* toplevel;
    struct wl_buffer* buffer;
    /* Surface size in pixels, taken from the first positive toplevel configure and kept
       afterwards; paint() sizes its buffer from it. */
    int width, height;
    /* Set once the first usable configure has been painted and reported; later configures are only
       acknowledged. */
    int configured;
    uint32_t serial; /* latest input serial, for set_selection */
    int focused;
    struct wl_data_offer* selection;
    struct wl_data_source* source;
    char* copied; /* what this client offers */
    /* Discrete scroll steps per axis (0 vertical, 1 horizontal, as in the wl_pointer axis enum),
       summed until the pointer frame event prints and clears them. */
    int discrete[2];
    int animate;
    int phase;
    int own_copy; /* the next selection is this client's own: not read (it would wait on itself) */
};

static void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/* Each message is one line, flushed at once, so a test reading the pipe sees it without waiting
   for a buffer to fill. */
static void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

/* Builds a fresh shared-memory buffer of 32-bit pixels on each call; e.g. 1280x800 gives a stride
   of 5120 bytes and 4096000 bytes in all. Failing to make or map the memory ends the process with
   status 2. */
static void paint(struct client* c) {
    int stride = c->width * 4;
    size_t size = (size_t)stride * c->height;
    int fd = memfd_create("ovane-test-client", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)size) < 0) {
        exit(2);
    }
    uint32_t* pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        exit(2);
    }
    for (int y = 0; y < c->height; ++y) {
        for (int x = 0; x < c->width; ++x) {
            if (c->animate) {
                /* Busy content that moves everywhere: every pixel changes at every frame. */
                uint32_t v = (uint32_t)((x + c->phase * 7) ^ (y * 3 + c->phase * 5));
                pixels[(size_t)y * c->width + x] = 0xFF000000u | (v * 2654435761u >> 8);
            } else {
                /* Quadrant index: the right half adds 1 and the lower half adds 2, so at 1280x800
                   pixel (700, 100) gives 1, green, and (100, 500) gives 2, blue. */
                int q = (x >= c->width / 2) + 2 * (y >= c->height / 2);
                pixels[(size_t)y * c->width + x] = kColours[q];
            }
        }
    }
    munmap(pixels, size);
    struct wl_shm_pool* pool = wl_shm_create_pool(c->shm, fd, (int32_t)size);
    /* The previous buffer is destroyed only once the new pixels are written, then replaced by one
       from a pool of exactly this size. */
    if (c->buffer) {
        wl_buffer_destroy(c->buffer);
    }
    c->buffer = wl_shm_pool_create_buffer(pool, 0, c->width, c->height, stride,
                                          WL_SHM_FORMAT_XRGB8888);
    /* Pool and fd can go once the buffer exists; the compositor keeps the memory for the buffer's
       lifetime. */
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_surface_attach(c->surface, c->buffer, 0, 0);
    /* Whole-surface damage on each commit, since any pixel may have changed. */
    wl_surface_damage_buffer(c->surface, 0, 0, c->width, c->height);
    wl_surface_commit(c->surface);
}

static void frame_done(void* d, struct wl_callback* cb, uint32_t t);
static const struct wl_callback_listener frame_listener = {frame_done};

/* The frame callback is requested before paint() commits, so it belongs to this redraw and fires
   when the compositor wants the next one; phase moves first so each frame differs. */
static void next_frame(struct client* c) {
    struct wl_callback* cb = wl_surface_frame(c->surface);
    wl_callback_add_listener(cb, &frame_listener, c);
    ++c->phase;
    paint(c);
}

/* Each callback is single-use and destroyed here; while animate is set it chains the next frame,
   giving one redraw per compositor frame. */
static void frame_done(void* d, struct wl_callback* cb, uint32_t t) {
    struct client* c = d;
    wl_callback_destroy(cb);
    if (c->animate) {
        next_frame(c);
    }
}

/* Reads the offered text and prints it hex-encoded. */
static void read_selection(struct client* c) {
    /* With no offer held, a single "selection -" line is printed. */
    if (!c->selection) {
        say("selection -");
        return;
    }
    int fds[2];
    /* If the pipe cannot be made nothing is printed, so a test waiting for a selection line times
       out. */
    if (pipe2(fds, O_CLOEXEC) < 0) {
        return;
    }
    wl_data_offer_receive(c->selection, "text/plain;charset=utf-8", fds[1]);
    /* Our copy of the write end is closed so the read ends with end-of-file once the source closes
       its copy; the flush sends the receive request before this thread blocks. */
    close(fds[1]);
    wl_display_flush(c->display);
    char buf[4096];
    size_t len = 0;
    /* Reads until end-of-file, an error, a 3-second gap with no data, or 4095 bytes, whichever
       comes first. */
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) {
            break;
        }
        ssize_t n = read(fds[0], buf + len, sizeof buf - 1 - len);
        if (n <= 0) {
            break;
        }
        len += (size_t)n;
        if (len >= sizeof buf - 1) {
            break;
        }
    }
    close(fds[0]);
    /* Two hex digits per byte plus a terminator; e.g. the text "hi" prints as "selection 6869",
       and empty text prints as "-". */
    char hex[2 * sizeof buf + 1];
    for (size_t i = 0; i < len; ++i) {
        sprintf(hex + 2 * i, "%02x", (unsigned char)buf[i]);
    }
    hex[2 * len] = 0;
    say("selection %s", len ? hex : "-");
}

/* Pointer. */
static void p_enter(void* d, struct wl_pointer* p, uint32_t serial, struct wl_surface* s,
                    wl_fixed_t x, wl_fixed_t y) {
    struct client* c = d;
    /* Enter, button and key events all store their serial, because copy_text() passes the latest
       input serial when setting the selection. */
    c->serial = serial;
    say("motion %d %d", wl_fixed_to_int(x), wl_fixed_to_int(y));
}
static void p_leave(void* d, struct wl_pointer* p, uint32_t serial, struct wl_surface* s) {}
static void p_motion(void* d, struct wl_pointer* p, uint32_t t, wl_fixed_t x, wl_fixed_t y) {
    say("motion %d %d", wl_fixed_to_int(x), wl_fixed_to_int(y));
}
static void p_button(void* d, struct wl_pointer* p, uint32_t serial, uint32_t t, uint32_t button,
                     uint32_t state) {
    struct client* c = d;
    c->serial = serial;
    say("button %u %u", button, state);
}
/* Continuous axis values are ignored; only discrete steps are reported. */
static void p_axis(void* d, struct wl_pointer* p, uint32_t t, uint32_t axis, wl_fixed_t v) {}
/* Pointer events come in groups ended by frame; the summed steps per axis print here once per
   group, and an axis with no net steps prints nothing, e.g. steps +1, +1, -1 print "axis 0 1". */
static void p_frame(void* d, struct wl_pointer* p) {
    struct client* c = d;
    for (int a = 0; a < 2; ++a) {
        if (c->discrete[a] != 0) {
            say("axis %d %d", a, c->discrete[a]);
            c->discrete[a] = 0;
        }
    }
}
static void p_axis_source(void* d, struct wl_pointer* p, uint32_t s) {}
static void p_axis_stop(void* d, struct wl_pointer* p, uint32_t t, uint32_t a) {}
static void p_axis_discrete(void* d, struct wl_pointer* p, uint32_t axis, int32_t steps) {
    struct client* c = d;
    /* Axes other than 0 and 1 are dropped so the array index stays in range. */
    if (axis < 2) {
        c->discrete[axis] += steps;
    }
}
static const struct wl_pointer_listener pointer_listener = {
    .enter = p_enter,
    .leave = p_leave,
    .motion = p_motion,
    .button = p_button,
    .axis = p_axis,
    .frame = p_frame,
    .axis_source = p_axis_source,
    .axis_stop = p_axis_stop,
    .axis_discrete = p_axis_discrete};

/* Keyboard. */
static void k_keymap(void* d, struct wl_keyboard* k, uint32_t format, int32_t fd, uint32_t size) {
    /* The keymap is not used; its fd is closed here. */
    close(fd);
}
static void k_enter(void* d, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s,
                    struct wl_array* keys) {
    struct client* c = d;
    c->serial = serial;
    c->focused = 1;
    say("focus");
}
static void k_leave(void* d, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s) {
    struct client* c = d;
    c->focused = 0;
}
static void k_key(void* d, struct wl_keyboard* k, uint32_t serial, uint32_t t, uint32_t key,
                  uint32_t state) {
    struct client* c = d;
    c->serial = serial;
    say("key %u %u", key, state);
}
static void k_modifiers(void* d, struct wl_keyboard* k, uint32_t serial, uint32_t dep,
                        uint32_t lat, uint32_t lock, uint32_t group) {}
static void k_repeat(void* d, struct wl_keyboard* k, int32_t rate, int32_t delay) {}
static const struct wl_keyboard_listener keyboard_listener = {k_keymap, k_enter,     k_leave,
                                                              k_key,    k_modifiers, k_repeat};

/* Clipboard. */
static void o_offer(void* d, struct wl_data_offer* o, const char* mime) {}
static void o_source_actions(void* d, struct wl_data_offer* o, uint32_t a) {}
static void o_action(void* d, struct wl_data_offer* o, uint32_t a) {}
static const struct wl_data_offer_listener offer_listener = {o_offer, o_source_actions, o_action};

static void dd_data_offer(void* d, struct wl_data_device* dd, struct wl_data_offer* o) {
    /* Every offer gets a listener with the client as its data, though all three handlers ignore
       what they receive. */
    wl_data_offer_add_listener(o, &offer_listener, d);
}
static void dd_enter(void* d, struct wl_data_device* dd, uint32_t serial, struct wl_surface* s,
                     wl_fixed_t x, wl_fixed_t y, struct wl_data_offer* o) {}
static void dd_leave(void* d, struct wl_data_device* dd) {}
static void dd_motion(void* d, struct wl_data_device* dd, uint32_t t, wl_fixed_t x, wl_fixed_t y) {
}
static void dd_drop(void* d, struct wl_data_device* dd) {}
/* Each new selection replaces and destroys the previous offer; the new one is kept for later
   "read" commands even when not read now, and a null offer prints "selection -". */
static void dd_selection(void* d, struct wl_data_device* dd, struct wl_data_offer* o) {
    struct client* c = d;
    if (c->selection) {
        wl_data_offer_destroy(c->selection);
    }
    c->selection = o;
    /* Right after copy_text() the compositor announces this client's own source; reading it would
       block in read_selection() while this same thread must answer through s_send(), so "own" is
       printed instead. */
    if (c->own_copy) {
        c->own_copy = 0;
        say("selection own");
        return;
    }
    read_selection(c);
}
static const struct wl_data_device_listener device_listener = {
    dd_data_offer, dd_enter, dd_leave, dd_motion, dd_drop, dd_selection};

static void s_target(void* d, struct wl_data_source* s, const char* mime) {}
/* Whatever type is asked for, the stored text is written without a terminator and the fd closed so
   the reader sees end-of-file. */
static void s_send(void* d, struct wl_data_source* s, const char* mime, int32_t fd) {
    struct client* c = d;
    if (c->copied) {
        ssize_t n = write(fd, c->copied, strlen(c->copied));
        (void)n;
    }
    close(fd);
}
/* The source is forgotten only if it is still the current one, and destroyed in either case. */
static void s_cancelled(void* d, struct wl_data_source* s) {
    struct client* c = d;
    if (c->source == s) {
        c->source = NULL;
    }
    wl_data_source_destroy(s);
}
static const struct wl_data_source_listener source_listener = {
    .target = s_target, .send = s_send, .cancelled = s_cancelled};

/* Each copy makes a new source offering the text under three type names and marks the next
   selection event as this client's own. */
static void copy_text(struct client* c, const char* text) {
    free(c->copied);
    c->copied = strdup(text);
    c->source = wl_data_device_manager_create_data_source(c->ddm);
    wl_data_source_add_listener(c->source, &source_listener, c);
    wl_data_source_offer(c->source, "text/plain;charset=utf-8");
    wl_data_source_offer(c->source, "text/plain");
    wl_data_source_offer(c->source, "UTF8_STRING");
    c->own_copy = 1;
    wl_data_device_set_selection(c->device, c->source, c->serial);
    say("copied");
}

/* Shell. */
static void wm_ping(void* d, struct xdg_wm_base* wm, uint32_t serial) {
    xdg_wm_base_pong(wm, serial);
}
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

/* Every configure is acknowledged; the first that comes after a positive toplevel size paints and
   prints "ready W H", once. */
static void xs_configure(void* d, struct xdg_surface* xs, uint32_t serial) {
    struct client* c = d;
    xdg_surface_ack_configure(xs, serial);
    if (c->width > 0 && c->height > 0 && !c->configured) {
        c->configured = 1;
        paint(c);
        say("ready %d %d", c->width, c->height);
    }
}
static const struct xdg_surface_listener xdg_surface_listener = {xs_configure};

static void tl_configure(void* d, struct xdg_toplevel* t, int32_t w, int32_t h,
                         struct wl_array* states) {
    struct client* c = d;
    /* A zero size leaves the choice to the client and is ignored; once ready, later sizes are
       ignored too and the buffer keeps its first size. */
    if (w > 0 && h > 0 && !c->configured) {
        c->width = w;
        c->height = h;
    }
}
static void tl_close(void* d, struct xdg_toplevel* t) { exit(0); }
static const struct xdg_toplevel_listener toplevel_listener = {.configure = tl_configure,
                                                               .close = tl_close};

static void seat_caps(void* d, struct wl_seat* seat, uint32_t caps) {
    struct client* c = d;
    /* Prints the capability bitmask, then binds a pointer and a keyboard once each; later
       capability events do not bind them again. */
    say("caps %u", caps);
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !c->pointer) {
        c->pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(c->pointer, &pointer_listener, c);
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !c->keyboard) {
        c->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(c->keyboard, &keyboard_listener, c);
    }
}
static void seat_name(void* d, struct wl_seat* seat, const char* name) {}
static const struct wl_seat_listener seat_listener = {seat_caps, seat_name};

static void global(void* d, struct wl_registry* r, uint32_t name, const char* iface,
                   uint32_t version) {
    struct client* c = d;
    if (strcmp(iface, wl_compositor_interface.name) == 0) {
        /* Fixed versions are bound, except the seat, which takes the offered version capped at 5;
           only the first seat is used. */
        c->compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
    } else if (strcmp(iface, wl_shm_interface.name) == 0) {
        c->shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
    } else if (strcmp(iface, xdg_wm_base_interface.name) == 0) {
        c->wm = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
        xdg_wm_base_add_listener(c->wm, &wm_listener, c);
    } else if (strcmp(iface, wl_seat_interface.name) == 0 && !c->seat) {
        c->seat = wl_registry_bind(r, name, &wl_seat_interface, version < 5 ? version : 5);
        wl_seat_add_listener(c->seat, &seat_listener, c);
    } else if (strcmp(iface, wl_data_device_manager_interface.name) == 0) {
        c->ddm = wl_registry_bind(r, name, &wl_data_device_manager_interface, 3);
    }
}
static void global_remove(void* d, struct wl_registry* r, uint32_t name) {}
static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(void) {
    struct client c;
    memset(&c, 0, sizeof c);
    /* Connects to the display named by WAYLAND_DISPLAY. */
    c.display = wl_display_connect(NULL);
    if (!c.display) {
        fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(c.display);
    wl_registry_add_listener(registry, &registry_listener, &c);
    /* The first roundtrip delivers the globals and binds them; the second delivers events from the
       new bindings, such as the seat's capabilities. */
    wl_display_roundtrip(c.display);
    wl_display_roundtrip(c.display);
    if (!c.compositor || !c.shm || !c.wm || !c.seat || !c.ddm) {
        fprintf(stderr, "missing globals\n");
        return 1;
    }
    c.device = wl_data_device_manager_get_data_device(c.ddm, c.seat);
    wl_data_device_add_listener(c.device, &device_listener, &c);
    c.surface = wl_compositor_create_surface(c.compositor);
    c.xdg = xdg_wm_base_get_xdg_surface(c.wm, c.surface);
    xdg_surface_add_listener(c.xdg, &xdg_surface_listener, &c);
    c.toplevel = xdg_surface_get_toplevel(c.xdg);
    xdg_toplevel_add_listener(c.toplevel, &toplevel_listener, &c);
    xdg_toplevel_set_title(c.toplevel, "ovane-test-client");
    /* Fullscreen on no particular output lets the compositor choose; the bare commit asks for the
       first configure. */
    xdg_toplevel_set_fullscreen(c.toplevel, NULL);
    wl_surface_commit(c.surface);

    char line[4096];
    size_t used = 0;
    for (;;) {
        /* The prepare, flush, poll, read order lets one poll wait on both the display socket and
           stdin without losing events already queued. */
        while (wl_display_prepare_read(c.display) != 0) {
            wl_display_dispatch_pending(c.display);
        }
        wl_display_flush(c.display);
        struct pollfd fds[2] = {{wl_display_get_fd(c.display), POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            wl_display_cancel_read(c.display);
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(c.display) < 0) {
                return 1;
            }
        } else {
            /* Each prepared read ends with exactly one of read_events or cancel_read, as the
               library requires. */
            wl_display_cancel_read(c.display);
        }
        if (wl_display_dispatch_pending(c.display) < 0) {
            return 1;
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            return 1;
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            /* Input is appended to a 4 KB buffer and split on newlines; end-of-file on stdin ends
               the client with status 0. */
            ssize_t n = read(0, line + used, sizeof line - 1 - used);
            if (n <= 0) {
                return 0;
            }
            used += (size_t)n;
            line[used] = 0;
            char* nl;
            /* Each complete line is handled, then the rest is shifted to the front; a partial line
               waits for the next read, and unknown lines are ignored. */
            while ((nl = strchr(line, '\n')) != NULL) {
                *nl = 0;
                if (strncmp(line, "copy ", 5) == 0) {
                    copy_text(&c, line + 5);
                } else if (strcmp(line, "read") == 0) {
                    read_selection(&c);
                } else if (strcmp(line, "animate") == 0) {
                    /* A second "animate" does nothing, so only one frame-callback chain runs. */
                    if (!c.animate) {
                        c.animate = 1;
                        next_frame(&c);
                    }
                } else if (strcmp(line, "quit") == 0) {
                    return 0;
                }
                size_t rest = used - (size_t)(nl + 1 - line);
                memmove(line, nl + 1, rest);
                used = rest;
                line[used] = 0;
            }
        }
    }
}

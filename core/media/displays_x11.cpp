/*
 * Lists X11 monitors through RandR in falling steps: RandR 1.5 monitor objects, then lit CRTCs
 * with RandR 1.3, then the whole root screen. A step that yields an empty list moves on to the
 * next one. A monitor is flagged built-in when any of its outputs has a panel-style name, and that
 * flag picks its display name. x11Displays opens its own connection, checks that the root window
 * can be read, and converts monitors to DisplayInfo with points equal to pixels.
 */
#include <xcb/randr.h>

#include <string_view>

#include "core/media/capture_error.hpp"
#include "core/media/displays_x11.hpp"
#include "core/media/x11.hpp"

namespace vazodizovo {
namespace x11 {
namespace {

using xcb::Reply;

// Matching is by prefix, so "eDP-1" and "LVDS1" count; a name shorter than a prefix yields a
// shorter substring and does not match.
bool isBuiltInOutputName(std::string_view name) {
    for (std::string_view prefix : {"eDP", "LVDS", "DSI"}) {
        if (name.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

// Makes one blocking round trip per output and stops at the first built-in name. An output whose
// info request fails is skipped and the search goes on.
bool anyBuiltIn(const xcb::Display& c, const xcb_randr_output_t* outputs, int count) {
    for (int i = 0; i < count; ++i) {
        Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
            c.get(), xcb_randr_get_output_info(c.get(), outputs[i], XCB_CURRENT_TIME), nullptr));
        if (!info) {
            continue;
        }
        std::string_view name(
            reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
            static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
        if (isBuiltInOutputName(name)) {
            return true;
        }
    }
    return false;
}

std::vector<Monitor> randrMonitors(const xcb::Display& c) {
    std::vector<Monitor> result;
    // The final 1 asks for active monitors only.
    Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
        c.get(), xcb_randr_get_monitors(c.get(), c.root(), 1), nullptr));
    if (!reply) {
        return result;
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        // Zero-sized monitors are left out, so a list made only of them comes back empty and
        // monitors() falls back to CRTCs.
        if (m->width == 0 || m->height == 0) {
            continue;
        }
        result.push_back({m->name, m->x, m->y, m->width, m->height,
                          anyBuiltIn(c, xcb_randr_monitor_info_outputs(m),
                                     xcb_randr_monitor_info_outputs_length(m))});
    }
    return result;
}

std::vector<Monitor> activeCrtcs(const xcb::Display& c) {
    std::vector<Monitor> result;
    Reply<xcb_randr_get_screen_resources_current_reply_t> res(
        xcb_randr_get_screen_resources_current_reply(
            c.get(), xcb_randr_get_screen_resources_current(c.get(), c.root()), nullptr));
    if (!res) {
        return result;
    }
    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
    int count = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
    for (int i = 0; i < count; ++i) {
        Reply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
            c.get(), xcb_randr_get_crtc_info(c.get(), crtcs[i], res->config_timestamp), nullptr));
        // A CRTC is kept only when it drives a mode, has an output and has a non-zero size.
        if (!info || info->mode == XCB_NONE || info->num_outputs == 0 || info->width == 0 ||
            info->height == 0) {
            continue;
        }
        // The CRTC's own id becomes the Monitor id, which x11Displays stores as cgDisplayID.
        result.push_back({crtcs[i], info->x, info->y, info->width, info->height,
                          anyBuiltIn(c, xcb_randr_get_crtc_info_outputs(info.get()),
                                     xcb_randr_get_crtc_info_outputs_length(info.get()))});
    }
    return result;
}

}  // namespace

std::vector<Monitor> monitors(const xcb::Display& c) {
    const auto* ext = xcb_get_extension_data(c.get(), &xcb_randr_id);
    if (ext && ext->present) {
        Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
            c.get(), xcb_randr_query_version(c.get(), 1, 5), nullptr));
        // Any major version above 1 passes. With major 1, the monitor list needs minor 5 and the
        // current screen resources need minor 3.
        if (version && (version->major_version > 1 || version->minor_version >= 5)) {
            auto list = randrMonitors(c);
            if (!list.empty()) {
                return list;
            }
        }
        if (version && (version->major_version > 1 || version->minor_version >= 3)) {
            auto list = activeCrtcs(c);
            if (!list.empty()) {
                return list;
            }
        }
    }
    // Without usable RandR answers, the root window's size becomes a single non-built-in monitor
    // at 0,0. With no screen the list is empty and x11Displays reports noDisplay.
    if (!c.screen()) {
        return {};
    }
    return {{c.root(), 0, 0, c.screen()->width_in_pixels, c.screen()->height_in_pixels, false}};
}

}  // namespace x11

bool x11ScreenRecordingAllowed(const std::string& displayName) {
    return xcb::canReadRoot(xcb::Display(displayName));
}

std::vector<DisplayInfo> x11Displays(const std::string& displayName) {
    xcb::Display c(displayName);
    if (!c.usable()) {
        throw CaptureError::noDisplay();
    }
    // Checked before listing, so a server that refuses reads gives screenRecordingDenied rather
    // than a display list.
    if (!xcb::canReadRoot(c)) {
        throw CaptureError::screenRecordingDenied();
    }
    auto list = x11::monitors(c);
    if (list.empty()) {
        throw CaptureError::noDisplay();
    }
    std::vector<DisplayInfo> result;
    for (int i = 0; i < static_cast<int>(list.size()); ++i) {
        const auto& m = list[static_cast<std::size_t>(i)];
        DisplayInfo d;
        // id is the 0-based position in the list, which nameFor combines with builtIn.
        d.id = i;
        d.cgDisplayID = m.id;
        d.pixelWidth = d.pointWidth = m.width;
        d.pixelHeight = d.pointHeight = m.height;
        d.originX = m.x;
        d.originY = m.y;
        d.scale = 1.0;
        d.name = DisplayInfo::nameFor(i, m.builtIn);
        result.push_back(std::move(d));
    }
    return result;
}

}  // namespace vazodizovo

/*
 * Holds the X side of one capture: setUp checks the pixel format, picks a shared-memory or heap
 * screen buffer and subscribes to DAMAGE and RandR, and after that each tick runs takeDamage and
 * pollCursor, then grab, then convert. Row sets pass from damaged_ to grabbed_ and are cleared by
 * convert, so a band is read from the server once and converted once. The cursor is blended into
 * the buffer only for the conversion and taken out again, and a hash of the buffer lets
 * unchanged() tell a whole grab that brought nothing new.
 */
#include "core/media/capture_x11_session.hpp"

#include <libyuv.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/support/support_log.hpp"
#include "core/support/unique_fd.hpp"

namespace vazodizovo::x11 {

using xcb::Reply;

ShmSegment::ShmSegment(xcb_connection_t* c, std::size_t size) : c_(c), size_(size) {
    // The descriptor is closed when fd goes out of scope; the mapping and the server's attachment
    // keep the memory alive.
    UniqueFd fd(memfd_create("ovane-capture", MFD_CLOEXEC));
    // Any failure leaves attached_ false, so ok() is false and setUp falls back to the heap
    // buffer.
    if (!fd || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return;
    }
    void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED) {
        return;
    }
    addr_ = static_cast<std::uint8_t*>(addr);
    seg_ = xcb_generate_id(c);
    // XCB closes the descriptor it sends.
    Reply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_shm_attach_fd_checked(c, seg_, dup(fd.get()), 0)));
    // The destructor detaches only when this succeeded, but unmaps whenever the mapping was made.
    attached_ = !error;
}

ShmSegment::~ShmSegment() {
    if (attached_) {
        xcb_shm_detach(c_, seg_);
        xcb_flush(c_);
    }
    if (addr_) {
        munmap(addr_, size_);
    }
}

CaptureSession::CaptureSession(const xcb::Display& display, Rect rect, OutputSize output,
                               const CaptureOptions& options)
    : display_(display), rect_(rect), output_(output), options_(options), cursor_(rect) {}

std::uint64_t CaptureSession::hash() const {
    return XXH3_64bits(screen_, frameBytes());
}

// Compares the hash kept by rememberScreen with the buffer after the grab; when none was kept,
// before is empty and the result is false. The new hash is kept either way.
bool CaptureSession::unchanged() {
    auto before = screenHash_;
    screenHash_ = hash();
    if (before != screenHash_) {
        return false;
    }
    grabbed_ = {};  // the last picture already shows it
    return true;
}

bool CaptureSession::setUp() {
    auto* c = display_.get();
    const xcb_screen_t* screen = display_.screen();
    // Pixels must be 32-bit little-endian BGRX (depth 24 or 32).
    const xcb_setup_t* setup = xcb_get_setup(c);
    // The pixmap format whose depth equals the root depth gives the bits per pixel; if none
    // matches it stays 0 and the check below fails.
    int bitsPerPixel = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth) {
            bitsPerPixel = it.data->bits_per_pixel;
        }
    }
    // Whoever helps needs to know which of the three it was.
    if (screen->root_depth != 24 && screen->root_depth != 32) {
        writeSupportLog(SupportLevel::error, "capture",
                        "profondeur d'écran " + std::to_string(screen->root_depth) +
                            " non prise en charge (24 ou 32)");
        return false;
    }
    if (bitsPerPixel != 32) {
        writeSupportLog(
            SupportLevel::error, "capture",
            std::to_string(bitsPerPixel) + " bits par pixel non pris en charge (32 attendus)");
        return false;
    }
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        writeSupportLog(SupportLevel::error, "capture",
                        "ordre des octets de l'écran non pris en charge (poids fort en tête)");
        return false;
    }
    std::size_t bytes = frameBytes();
    const auto* shmExt = xcb_get_extension_data(c, &xcb_shm_id);
    if (shmExt && shmExt->present) {
        shm_ = std::make_unique<ShmSegment>(c, bytes);
        if (!shm_->ok()) {
            shm_.reset();
        }
    }
    if (!shm_) {
        writeSupportLog(SupportLevel::notice, "capture",
                        "mémoire partagée X indisponible : copie par le serveur, plus lente");
    }
    if (shm_) {
        screen_ = shm_->data();
    } else {
        heap_.resize(bytes);
        screen_ = heap_.data();
    }
    // A separate full-size picture is only needed when scaling: convert fills it and scalePicture
    // writes the output.
    if (rect_.width != output_.width || rect_.height != output_.height) {
        full_ = std::make_unique<I420Picture>(rect_.width, rect_.height);
    }

    const auto* xfixesExt = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixesExt && xfixesExt->present) {
        Reply<xcb_xfixes_query_version_reply_t> v(xcb_xfixes_query_version_reply(
            c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
            nullptr));
        // DAMAGE below is only set up when this holds, since takeDamage reads the damage through
        // an XFixes region.
        haveXfixes_ = v && v->major_version >= 2;
    }
    const auto* damageExt = xcb_get_extension_data(c, &xcb_damage_id);
    if (haveXfixes_ && damageExt && damageExt->present) {
        Reply<xcb_damage_query_version_reply_t> v(xcb_damage_query_version_reply(
            c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
            nullptr));
        if (v) {
            damage_ = xcb_generate_id(c);
            // With report level non-empty, one event comes when the damage goes from empty to
            // non-empty, and the next only after takeDamage or grab has emptied it.
            xcb_damage_create(c, damage_, display_.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            region_ = xcb_generate_id(c);
            xcb_xfixes_create_region(c, region_, 0, nullptr);
            // Extension event codes are offsets from the extension's first event code.
            damageEvent_ = damageExt->first_event + XCB_DAMAGE_NOTIFY;
        }
    }
    const auto* randrExt = xcb_get_extension_data(c, &xcb_randr_id);
    if (randrExt && randrExt->present) {
        xcb_randr_select_input(c, display_.root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        randrEvent_ = randrExt->first_event;
    }
    xcb_flush(c);
    return true;
}

bool CaptureSession::takeDamage() {
    if (!damage_) {
        damaged_ = allRows();  // without DAMAGE every tick is a change
        return true;
    }
    auto* c = display_.get();
    // Moves the damage into our region in one step: damage reported after it raises a new
    // event, so no change is lost between this and the grab.
    xcb_damage_subtract(c, damage_, XCB_NONE, region_);
    Reply<xcb_xfixes_fetch_region_reply_t> reply(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), nullptr));
    if (!reply) {
        damaged_ = allRows();
        return true;
    }
    const auto* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
    int n = xcb_xfixes_fetch_region_rectangles_length(reply.get());
    bool any = false;
    for (int i = 0; i < n; ++i) {
        // A rectangle counts only if it overlaps the capture rectangle; its rows are clipped to
        // it. With rect_.y 100 and height 1080, damage at y 90 and 20 high gives rows {0, 10}.
        const auto& r = rects[i];
        if (r.x < rect_.x + rect_.width && r.x + r.width > rect_.x &&
            r.y < rect_.y + rect_.height && r.y + r.height > rect_.y) {
            damaged_.add(
                {std::max(0, r.y - rect_.y), std::min(rect_.height, r.y + r.height - rect_.y)});
            any = true;
        }
    }
    // Damage lying wholly outside the rectangle is still taken from the server but yields false.
    return any;
}

bool CaptureSession::pollCursor() {
    if (!options_.showsCursor || !haveXfixes_) {
        return false;
    }
    auto* c = display_.get();
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!r) {
        return false;
    }
    // The reported position is the hotspot's; subtracting the hotspot gives the image's top-left
    // corner, which CursorOverlay expects.
    const int x = r->x - r->xhot;
    const int y = r->y - r->yhot;
    // Same position and serial means the same picture, so the image is not copied again.
    if (!cursor_.differs(x, y, r->cursor_serial)) {
        return false;
    }
    cursor_.set(x, y, r->width, r->height, r->cursor_serial,
                xcb_xfixes_get_cursor_image_cursor_image(r.get()),
                std::size_t(std::max(0, xcb_xfixes_get_cursor_image_cursor_image_length(r.get()))));
    return true;
}

bool CaptureSession::grab(bool whole) {
    Rows rows = damaged_;
    if (whole) {
        if (damage_) {
            // Whatever was damaged so far is in this grab; events already on their way then
            // find an empty region.
            xcb_damage_subtract(display_.get(), damage_, XCB_NONE, XCB_NONE);
        }
        // A whole grab replaces the damaged rows, so damage noted before it is not grabbed a
        // second time.
        rows = allRows();
    }
    damaged_ = {};
    if (rows.empty()) {
        return true;  // the cursor alone moved: the buffer is current
    }
    if (!grabRows(rows)) {
        // The rows go back to damaged_ for the next grab, and the hash is forgotten since the
        // buffer may be partly rewritten.
        damaged_ = rows;  // still to grab
        screenHash_.reset();
        return false;
    }
    grabbed_.add(rows);
    return true;
}

bool CaptureSession::grabRows(Rows rows) {
    auto* c = display_.get();
    // X requests take 16-bit coordinates and sizes; the band's rows are offset by the rectangle's
    // origin on the root window.
    const auto y = static_cast<std::int16_t>(rect_.y + rows.top);
    const auto height = static_cast<std::uint16_t>(rows.bottom - rows.top);
    const auto width = static_cast<std::uint16_t>(rect_.width);
    const auto x = static_cast<std::int16_t>(rect_.x);
    // Whole rows, so the band lands at its place in the buffer with the buffer's own stride.
    const std::size_t offset = std::size_t(rows.top) * stride();
    xcb_generic_error_t* error = nullptr;
    if (shm_) {
        Reply<xcb_shm_get_image_reply_t> r(
            xcb_shm_get_image_reply(c,
                                    xcb_shm_get_image(c, display_.root(), x, y, width, height, ~0u,
                                                      XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->id(),
                                                      static_cast<std::uint32_t>(offset)),
                                    &error));
        Reply<xcb_generic_error_t> owned(error);
        return r != nullptr;
    }
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, display_.root(), x, y, width, height, ~0u),
        &error));
    Reply<xcb_generic_error_t> owned(error);
    const std::size_t bytes = std::size_t(height) * stride();
    // A reply shorter than the band is refused rather than copied, leaving the buffer untouched.
    if (!r || std::size_t(xcb_get_image_data_length(r.get())) < bytes) {
        return false;
    }
    // Without shared memory the server's reply is copied into the heap buffer at the same offset
    // the shared path writes to.
    std::memcpy(screen_ + offset, xcb_get_image_data(r.get()), bytes);
    return true;
}

void CaptureSession::toI420(Rows rows, I420Picture& out) {
    // Chroma covers row pairs: the band starts on an even row and ends on one, or at the end.
    rows.top &= ~1;
    rows.bottom = std::min(rect_.height, (rows.bottom + 1) & ~1);
    const int chroma = rows.top / 2;
    libyuv::ARGBToI420(screen_ + std::size_t(rows.top) * stride(), stride(),
                       out.dataY() + std::size_t(rows.top) * out.strideY(), out.strideY(),
                       out.dataU() + std::size_t(chroma) * out.strideUV(), out.strideUV(),
                       out.dataV() + std::size_t(chroma) * out.strideUV(), out.strideUV(),
                       rect_.width, rows.bottom - rows.top);
}

void CaptureSession::convert(I420Picture& out) {
    // What differs from the last picture: the grabbed rows, where the cursor was, where it is.
    Rows rows = grabbed_;
    rows.add(cursorDrawn_);
    const Rows cursorNow = cursorRows();
    rows.add(cursorNow);
    I420Picture& target = full_ ? *full_ : out;
    // Without full_ the output picture itself holds the previous picture only if it is the one
    // filled last time; any other needs every row converted.
    if (!full_ && &out != lastPicture_) {
        rows = allRows();  // another pool picture: it holds an older picture, or none
    }
    // The cursor is blended before converting and removed after scaling, so both the picture and
    // the scaled copy show it.
    cursor_.draw(screen_, stride());
    if (!rows.empty()) {
        toI420(rows, target);
    }
    if (full_) {
        scalePicture(*full_, out);
    }
    // Put the screen back as it was, so the comparison against missed damage stays exact.
    cursor_.undo(screen_, stride());
    // Grabbed rows changed the buffer since the hash was taken, so the hash no longer describes
    // it.
    if (!grabbed_.empty()) {
        screenHash_.reset();
    }
    grabbed_ = {};
    // Kept so the next conversion repaints the rows the cursor covers now, once it has moved away.
    cursorDrawn_ = cursorNow;
    lastPicture_ = &out;
}

}  // namespace vazodizovo::x11

#pragma once
// The X work of one X11 capture, on its thread: the screen buffer (shared memory with the
// server when it offers it), DAMAGE and RandR events, the cursor, and the conversion into
// pictures. The screen buffer always holds the whole rectangle as last grabbed: a change that
// DAMAGE reports is grabbed as the band of rows it covers, and only that band (with the
// cursor's rows) is converted again when the picture to fill is the one that holds the last
// picture (the pool gives it back first).
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/media/capture.hpp"
#include "core/media/cursor_overlay.hpp"
#include "core/media/screen_area.hpp"
#include "core/support/xcb.hpp"

namespace vazodizovo::x11 {

// A segment shared with the X server, mapped here.
class ShmSegment {
  public:
    ShmSegment(xcb_connection_t* c, std::size_t size);
    ~ShmSegment();
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;
    bool ok() const noexcept { return attached_; }
    xcb_shm_seg_t id() const noexcept { return seg_; }
    std::uint8_t* data() const noexcept { return addr_; }

  private:
    xcb_connection_t* c_;
    std::size_t size_;
    std::uint8_t* addr_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
    bool attached_ = false;
};

class CaptureSession {
  public:
    CaptureSession(const xcb::Display& display, Rect rect, OutputSize output,
                   const CaptureOptions& options);

    // False when the server's pixel format is not 32-bit BGRX.
    bool setUp();
    // Grabs the whole rectangle, or only the rows damaged since the last grab; false on an X
    // error.
    bool grab(bool whole);
    // Before a whole grab: keeps the hash of what the screen buffer holds now, so that
    // `unchanged()` can tell after the grab. Hashes, so that the buffer is read once per change,
    // not at every check: on a still screen it is a second old by then, and on virtual machines
    // memory left alone that long can be many times slower to read.
    void rememberScreen() {
        if (!screenHash_) {
            screenHash_ = hash();
        }
    }
    bool unchanged();
    // Converts the screen buffer (with the cursor) into `out`.
    void convert(I420Picture& out);
    // Adds the rows that damage reported since the last call touches; whether there were any.
    bool takeDamage();
    // Polls the cursor; true when its position or shape changed.
    bool pollCursor();
    bool hasDamage() const noexcept { return damage_ != 0; }
    std::uint8_t damageEvent() const noexcept { return damageEvent_; }
    std::uint8_t randrEvent() const noexcept { return randrEvent_; }

  private:
    int stride() const { return rect_.width * 4; }  // of the screen buffer
    std::size_t frameBytes() const { return std::size_t(stride()) * rect_.height; }
    Rows allRows() const { return {0, rect_.height}; }
    std::uint64_t hash() const;
    bool grabRows(Rows rows);
    // The rows the cursor covers in the rectangle, when it is drawn.
    Rows cursorRows() const { return options_.showsCursor ? cursor_.rows() : Rows{}; }
    void toI420(Rows rows, I420Picture& out);

    const xcb::Display& display_;
    Rect rect_;
    OutputSize output_;
    CaptureOptions options_;
    std::unique_ptr<ShmSegment> shm_;
    std::vector<std::uint8_t> heap_;
    std::uint8_t* screen_ = nullptr;
    std::optional<std::uint64_t> screenHash_;  // of the screen buffer, when known
    Rows damaged_;                             // reported, not grabbed yet
    Rows grabbed_;                             // grabbed, not converted yet
    // The pool picture that holds the last picture (compared, never read), and the rows where
    // the cursor was drawn into it.
    const I420Picture* lastPicture_ = nullptr;
    Rows cursorDrawn_;
    std::unique_ptr<I420Picture> full_;  // before scaling; always the whole last picture
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
    std::uint8_t damageEvent_ = 0;
    std::uint8_t randrEvent_ = 0;
    bool haveXfixes_ = false;
    CursorOverlay cursor_;
};

}  // namespace vazodizovo::x11

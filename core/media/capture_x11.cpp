// X11 screen capture: a shared-memory grab of the display's rectangle of the root window, taken
// only when DAMAGE reports a change inside it (or on request), with the XFIXES cursor blended in,
// converted and scaled by libyuv to I420 at the output size. One thread per capture does the X
// work and delivers the pictures.
#include <libyuv.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/media/capture_error.hpp"
#include "core/media/capture_thread.hpp"
#include "core/media/capture_x11.hpp"
#include "core/media/picture_pool.hpp"
#include "core/media/x11.hpp"
#include "core/support/task_queue.hpp"
#include "core/support/unique_fd.hpp"

namespace vazodizovo {
namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

constexpr auto verifyInterval = std::chrono::seconds(1);
constexpr auto idleCursorInterval = std::chrono::milliseconds(100);

// A segment shared with the X server, mapped here.
class ShmSegment {
  public:
    ShmSegment(xcb_connection_t* c, std::size_t size) : c_(c), size_(size) {
        int fd = memfd_create("ovane-capture", MFD_CLOEXEC);
        if (fd < 0) {
            return;
        }
        UniqueFd owned(fd);
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            return;
        }
        void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (addr == MAP_FAILED) {
            return;
        }
        addr_ = static_cast<std::uint8_t*>(addr);
        seg_ = xcb_generate_id(c);
        // XCB closes the descriptor it sends.
        x11::Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_shm_attach_fd_checked(c, seg_, dup(fd), 0)));
        attached_ = !error;
    }
    ~ShmSegment() {
        if (attached_) {
            xcb_shm_detach(c_, seg_);
            xcb_flush(c_);
        }
        if (addr_) {
            munmap(addr_, size_);
        }
    }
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

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The state shared by the capture object and its thread.
class Worker final : public CaptureWorker {
  public:
    Worker(CaptureSetup setup, std::string displayName)
        : display_(std::move(setup.display)),
          options_(std::move(setup.options)),
          output_(setup.output),
          onSample_(std::move(setup.onSample)),
          onFailure_(std::move(setup.onFailure)),
          displayName_(std::move(displayName)) {}

    void run(const ScreenCapture::StartCompletion& done) override;

    void requestStop() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            cutSocketIfStopping();
        }
        wake();
    }
    void requestPicture() override {
        {
            std::lock_guard lock(mutex_);
            pictureRequested_ = true;
        }
        wake();
    }

  private:
    void wake() { wake_.raise(); }
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stop_;
    }
    // A round trip to a server that does not answer would hold the stop: end it. Under mutex_.
    void cutSocketIfStopping() {
        if (stop_ && xfd_ >= 0) {
            ::shutdown(xfd_, SHUT_RDWR);
        }
    }
    // While published, requestStop() may shut the connection's socket down; withdrawn before
    // the connection closes, so that a reused descriptor is never touched.
    class PublishedSocket {
      public:
        PublishedSocket(Worker& w, int fd) : w_(w) {
            std::lock_guard lock(w_.mutex_);
            w_.xfd_ = fd;
            w_.cutSocketIfStopping();
        }
        ~PublishedSocket() {
            std::lock_guard lock(w_.mutex_);
            w_.xfd_ = -1;
        }
        PublishedSocket(const PublishedSocket&) = delete;
        PublishedSocket& operator=(const PublishedSocket&) = delete;

      private:
        Worker& w_;
    };
    void fail(const std::string& text) {
        if (!stopping() && onFailure_) {
            onFailure_(std::make_exception_ptr(CaptureError::streamFailed(text)));
        }
    }
    // The monitor is still there, with another size or place: on X11 points are pixels.
    void resized(const Rect& now) {
        if (!stopping() && onFailure_) {
            DisplayInfo display = display_;
            display.pixelWidth = display.pointWidth = now.width;
            display.pixelHeight = display.pointHeight = now.height;
            display.originX = now.x;
            display.originY = now.y;
            onFailure_(std::make_exception_ptr(CaptureError::resized(std::move(display))));
        }
    }

    const DisplayInfo display_;
    const CaptureOptions options_;
    const OutputSize output_;
    const ScreenCapture::SampleHandler onSample_;
    const ScreenCapture::FailureHandler onFailure_;
    const std::string displayName_;
    Wakeup wake_;

    std::mutex mutex_;
    bool stop_ = false;
    bool pictureRequested_ = false;
    int xfd_ = -1;
};

// A band of whole rows, [top, bottom), in the captured rectangle's coordinates.
struct Rows {
    int top = 0, bottom = 0;
    bool empty() const noexcept { return bottom <= top; }
    void add(Rows other) {
        if (other.empty()) {
            return;
        }
        if (empty()) {
            *this = other;
        } else {
            top = std::min(top, other.top);
            bottom = std::max(bottom, other.bottom);
        }
    }
};

// Everything the capture loop owns on its thread. The screen buffer always holds the whole
// rectangle as last grabbed: a change reported by DAMAGE is grabbed as the band of rows it
// covers, and only that band (with the cursor's rows) is converted again when the picture to
// fill is the one that holds the last picture (the pool gives it back first).
class Session {
  public:
    Session(const x11::Connection& c, Rect rect, OutputSize output, const CaptureOptions& options)
        : c_(c), rect_(rect), output_(output), options_(options) {}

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
    bool unchanged() {
        auto before = screenHash_;
        screenHash_ = hash();
        if (before != screenHash_) {
            return false;
        }
        grabbed_ = {};  // the last picture already shows it
        return true;
    }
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
    std::uint64_t hash() const { return XXH3_64bits(screen_, frameBytes()); }
    bool grabRows(Rows rows);
    // The rows the cursor covers in the rectangle, when it is drawn.
    Rows cursorRows() const;
    void blendCursor(Rect& area);
    void toI420(Rows rows, I420Picture& out);

    const x11::Connection& c_;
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
    // Cursor: position of its top-left corner in root coordinates, and its image.
    int cursorX_ = 0, cursorY_ = 0, cursorW_ = 0, cursorH_ = 0;
    std::uint32_t cursorSerial_ = 0;
    bool haveCursor_ = false;
    std::vector<std::uint32_t> cursorImage_;
    // The screen's pixels under the cursor while it is drawn in (kept: no allocation per picture).
    std::vector<std::uint8_t> underCursor_;
};

bool Session::setUp() {
    auto* c = c_.get();
    // Pixels must be 32-bit little-endian BGRX (depth 24 or 32).
    const xcb_setup_t* setup = xcb_get_setup(c);
    bool formatOk = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == c_.screen()->root_depth) {
            formatOk = it.data->bits_per_pixel == 32;
        }
    }
    if (!formatOk || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
        (c_.screen()->root_depth != 24 && c_.screen()->root_depth != 32)) {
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
    if (shm_) {
        screen_ = shm_->data();
    } else {
        heap_.resize(bytes);
        screen_ = heap_.data();
    }
    if (rect_.width != output_.width || rect_.height != output_.height) {
        full_ = std::make_unique<I420Picture>(rect_.width, rect_.height);
    }

    const auto* xfixesExt = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixesExt && xfixesExt->present) {
        x11::Reply<xcb_xfixes_query_version_reply_t> v(xcb_xfixes_query_version_reply(
            c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
            nullptr));
        haveXfixes_ = v && v->major_version >= 2;
    }
    const auto* damageExt = xcb_get_extension_data(c, &xcb_damage_id);
    if (haveXfixes_ && damageExt && damageExt->present) {
        x11::Reply<xcb_damage_query_version_reply_t> v(xcb_damage_query_version_reply(
            c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
            nullptr));
        if (v) {
            damage_ = xcb_generate_id(c);
            xcb_damage_create(c, damage_, c_.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            region_ = xcb_generate_id(c);
            xcb_xfixes_create_region(c, region_, 0, nullptr);
            damageEvent_ = damageExt->first_event + XCB_DAMAGE_NOTIFY;
        }
    }
    const auto* randrExt = xcb_get_extension_data(c, &xcb_randr_id);
    if (randrExt && randrExt->present) {
        xcb_randr_select_input(c, c_.root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        randrEvent_ = randrExt->first_event;
    }
    xcb_flush(c);
    return true;
}

bool Session::takeDamage() {
    if (!damage_) {
        damaged_ = allRows();  // without DAMAGE every tick is a change
        return true;
    }
    auto* c = c_.get();
    // Moves the damage into our region in one step: damage reported after it raises a new
    // event, so no change is lost between this and the grab.
    xcb_damage_subtract(c, damage_, XCB_NONE, region_);
    x11::Reply<xcb_xfixes_fetch_region_reply_t> reply(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), nullptr));
    if (!reply) {
        damaged_ = allRows();
        return true;
    }
    const auto* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
    int n = xcb_xfixes_fetch_region_rectangles_length(reply.get());
    bool any = false;
    for (int i = 0; i < n; ++i) {
        const auto& r = rects[i];
        if (r.x < rect_.x + rect_.width && r.x + r.width > rect_.x &&
            r.y < rect_.y + rect_.height && r.y + r.height > rect_.y) {
            damaged_.add(
                {std::max(0, r.y - rect_.y), std::min(rect_.height, r.y + r.height - rect_.y)});
            any = true;
        }
    }
    return any;
}

bool Session::pollCursor() {
    if (!options_.showsCursor || !haveXfixes_) {
        return false;
    }
    auto* c = c_.get();
    x11::Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!r) {
        return false;
    }
    int x = r->x - r->xhot;
    int y = r->y - r->yhot;
    bool changed =
        !haveCursor_ || x != cursorX_ || y != cursorY_ || r->cursor_serial != cursorSerial_;
    if (changed) {
        auto* pixels = xcb_xfixes_get_cursor_image_cursor_image(r.get());
        int count = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
        cursorImage_.assign(pixels, pixels + count);
        cursorX_ = x;
        cursorY_ = y;
        cursorW_ = r->width;
        cursorH_ = r->height;
        cursorSerial_ = r->cursor_serial;
        haveCursor_ = count == cursorW_ * cursorH_;
    }
    return changed;
}

bool Session::grab(bool whole) {
    Rows rows = damaged_;
    if (whole) {
        if (damage_) {
            // Whatever was damaged so far is in this grab; events already on their way then
            // find an empty region.
            xcb_damage_subtract(c_.get(), damage_, XCB_NONE, XCB_NONE);
        }
        rows = allRows();
    }
    damaged_ = {};
    if (rows.empty()) {
        return true;  // the cursor alone moved: the buffer is current
    }
    if (!grabRows(rows)) {
        damaged_ = rows;  // still to grab
        screenHash_.reset();
        return false;
    }
    grabbed_.add(rows);
    return true;
}

bool Session::grabRows(Rows rows) {
    auto* c = c_.get();
    const auto y = static_cast<std::int16_t>(rect_.y + rows.top);
    const auto height = static_cast<std::uint16_t>(rows.bottom - rows.top);
    const auto width = static_cast<std::uint16_t>(rect_.width);
    const auto x = static_cast<std::int16_t>(rect_.x);
    // Whole rows, so the band lands at its place in the buffer with the buffer's own stride.
    const std::size_t offset = std::size_t(rows.top) * stride();
    xcb_generic_error_t* error = nullptr;
    if (shm_) {
        x11::Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, c_.root(), x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              shm_->id(), static_cast<std::uint32_t>(offset)),
            &error));
        x11::Reply<xcb_generic_error_t> owned(error);
        return r != nullptr;
    }
    x11::Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, c_.root(), x, y, width, height, ~0u),
        &error));
    x11::Reply<xcb_generic_error_t> owned(error);
    const std::size_t bytes = std::size_t(height) * stride();
    if (!r || std::size_t(xcb_get_image_data_length(r.get())) < bytes) {
        return false;
    }
    std::memcpy(screen_ + offset, xcb_get_image_data(r.get()), bytes);
    return true;
}

Rows Session::cursorRows() const {
    if (!options_.showsCursor || !haveCursor_ || cursorX_ >= rect_.x + rect_.width ||
        cursorX_ + cursorW_ <= rect_.x) {
        return {};
    }
    Rows rows{std::max(0, cursorY_ - rect_.y),
              std::min(rect_.height, cursorY_ + cursorH_ - rect_.y)};
    return rows.empty() ? Rows{} : rows;
}

void Session::blendCursor(Rect& area) {
    area = {};
    if (!options_.showsCursor || !haveCursor_) {
        return;
    }
    int left = std::max(cursorX_, rect_.x);
    int top = std::max(cursorY_, rect_.y);
    int right = std::min(cursorX_ + cursorW_, rect_.x + rect_.width);
    int bottom = std::min(cursorY_ + cursorH_, rect_.y + rect_.height);
    if (left >= right || top >= bottom) {
        return;
    }
    area = {left - rect_.x, top - rect_.y, right - left, bottom - top};
    std::uint8_t* dst = screen_ + area.y * stride() + area.x * 4;
    underCursor_.resize(std::size_t(area.width) * area.height * 4);
    libyuv::ARGBCopy(dst, stride(), underCursor_.data(), area.width * 4, area.width, area.height);
    // XFIXES cursor pixels are premultiplied ARGB, as ARGBBlend expects.
    const auto* src = reinterpret_cast<const std::uint8_t*>(cursorImage_.data()) +
                      ((top - cursorY_) * cursorW_ + (left - cursorX_)) * 4;
    libyuv::ARGBBlend(src, cursorW_ * 4, dst, stride(), dst, stride(), area.width, area.height);
}

void Session::toI420(Rows rows, I420Picture& out) {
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

void Session::convert(I420Picture& out) {
    // What differs from the last picture: the grabbed rows, where the cursor was, where it is.
    Rows rows = grabbed_;
    rows.add(cursorDrawn_);
    const Rows cursorNow = cursorRows();
    rows.add(cursorNow);
    I420Picture& target = full_ ? *full_ : out;
    if (!full_ && &out != lastPicture_) {
        rows = allRows();  // another pool picture: it holds an older picture, or none
    }
    Rect area;
    blendCursor(area);
    if (!rows.empty()) {
        toI420(rows, target);
    }
    if (full_) {
        libyuv::I420Scale(full_->dataY(), full_->strideY(), full_->dataU(), full_->strideUV(),
                          full_->dataV(), full_->strideUV(), rect_.width, rect_.height, out.dataY(),
                          out.strideY(), out.dataU(), out.strideUV(), out.dataV(), out.strideUV(),
                          out.width(), out.height(), libyuv::kFilterBox);
    }
    // Put the screen back as it was, so the comparison against missed damage stays exact.
    if (area.width > 0) {
        libyuv::ARGBCopy(underCursor_.data(), area.width * 4,
                         screen_ + area.y * stride() + area.x * 4, stride(), area.width,
                         area.height);
    }
    if (!grabbed_.empty()) {
        screenHash_.reset();
    }
    grabbed_ = {};
    cursorDrawn_ = cursorNow;
    lastPicture_ = &out;
}

std::optional<Rect> findRect(const x11::Connection& c, std::uint32_t id) {
    for (const auto& m : x11::monitors(c)) {
        if (m.id == id) {
            return Rect{m.x, m.y, m.width, m.height};
        }
    }
    return std::nullopt;
}

void Worker::run(const ScreenCapture::StartCompletion& done) {
    auto finishStart = [&](ErrorPtr e) {
        if (stopping()) {
            // Whatever the set-up met, the stop may have caused it.
            e = std::make_exception_ptr(CaptureError::streamFailed("capture arrêtée"));
        }
        if (done) {
            done(std::move(e));
        }
    };
    x11::Connection conn(displayName_);
    PublishedSocket published(*this, xcb_get_file_descriptor(conn.get()));
    if (!conn.ok() || !conn.screen()) {
        return finishStart(std::make_exception_ptr(CaptureError::noDisplay()));
    }
    if (!x11::canReadRoot(conn)) {
        return finishStart(std::make_exception_ptr(CaptureError::screenRecordingDenied()));
    }
    auto found = findRect(conn, display_.cgDisplayID);
    if (!found) {
        return finishStart(std::make_exception_ptr(CaptureError::unknownDisplay(display_.id)));
    }
    const Rect rect = *found;
    Session session(conn, rect, output_, options_);
    if (output_.width <= 0 || output_.height <= 0 || !session.setUp()) {
        return finishStart(std::make_exception_ptr(
            CaptureError::streamFailed("format d'écran non pris en charge")));
    }
    finishStart(nullptr);

    auto pool = std::make_shared<PicturePool>(output_.width, output_.height, options_.queueDepth);
    const auto frameInterval = Micros(1'000'000 / std::max(1, options_.maxFPS));
    const int xfd = xcb_get_file_descriptor(conn.get());
    auto nextAllowed = Clock::now();
    auto nextVerify = Clock::now() + verifyInterval;
    auto nextCursorPoll = Clock::now();
    auto cursorMovedAt = Clock::now() - std::chrono::seconds(10);
    bool dirty = true;  // the first picture
    bool requested = false;
    bool verify = false;
    bool haveLast = false;

    auto drainEvents = [&](bool& damaged, bool& geometry) {
        bool any = false;
        while (auto* raw = xcb_poll_for_event(conn.get())) {
            x11::Reply<xcb_generic_event_t> event(raw);
            any = true;
            std::uint8_t type = event->response_type & 0x7F;
            if (session.damageEvent() && type == session.damageEvent()) {
                damaged = true;
            } else if (session.randrEvent() &&
                       (type == session.randrEvent() + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                        type == session.randrEvent() + XCB_RANDR_NOTIFY)) {
                geometry = true;
            }
        }
        return any;
    };

    while (true) {
        bool damaged = false;
        bool geometry = false;
        // Replies read earlier may have queued events: take them before sleeping.
        bool pending = drainEvents(damaged, geometry);
        auto now = Clock::now();
        auto wakeAt = std::min(nextVerify, options_.showsCursor ? nextCursorPoll : nextVerify);
        if (!session.hasDamage()) {
            wakeAt = std::min(wakeAt, nextAllowed);
        }
        if (dirty || requested || pending) {
            wakeAt = std::min(wakeAt, pending ? now : std::max(nextAllowed, now));
        }
        // To the microsecond: a wait rounded up to whole milliseconds made every picture late
        // by half a millisecond on average, and 30 per second became 29.
        auto waitMicros =
            std::max<std::int64_t>(0, std::chrono::duration_cast<Micros>(wakeAt - now).count());
        timespec timeout{static_cast<time_t>(waitMicros / 1'000'000),
                         static_cast<long>(waitMicros % 1'000'000) * 1000};
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        ::ppoll(fds, 2, &timeout, nullptr);
        wake_.clear();
        {
            std::lock_guard lock(mutex_);
            if (stop_) {
                return;
            }
            if (std::exchange(pictureRequested_, false)) {
                requested = true;
            }
        }
        drainEvents(damaged, geometry);
        if (xcb_connection_has_error(conn.get())) {
            return fail("connexion au serveur X rompue");
        }
        if (damaged && session.takeDamage()) {
            dirty = true;
        }
        now = Clock::now();
        if (!session.hasDamage() && now >= nextAllowed) {
            verify = true;  // without DAMAGE, compare at every frame interval
        }
        if (now >= nextVerify) {
            verify = true;
            geometry = true;
            nextVerify = now + verifyInterval;
        }
        if (geometry) {
            auto current = findRect(conn, display_.cgDisplayID);
            if (xcb_connection_has_error(conn.get())) {
                return fail("connexion au serveur X rompue");
            }
            if (!current) {
                return fail("l'écran partagé a disparu");
            }
            if (!(*current == rect)) {
                return resized(*current);
            }
        }
        if (options_.showsCursor && now >= nextCursorPoll) {
            if (session.pollCursor()) {
                dirty = true;
                cursorMovedAt = now;
            }
            nextCursorPoll =
                now + (now - cursorMovedAt < std::chrono::seconds(1)
                           ? std::chrono::duration_cast<Clock::duration>(frameInterval)
                           : std::chrono::duration_cast<Clock::duration>(idleCursorInterval));
        }
        if (!(dirty || requested || verify) || now < nextAllowed) {
            continue;
        }
        auto picture = pool->acquire();
        if (!picture) {
            // Every picture is still held downstream: try again a little later.
            nextAllowed = now + std::chrono::milliseconds(2);
            continue;
        }
        const auto grabTime = Clock::now();
        const auto grabbedAt =
            std::chrono::duration_cast<Micros>(grabTime.time_since_epoch()).count();
        // A request, the first picture and the slow check take the whole rectangle; a change
        // that DAMAGE reported, only its rows.
        const bool whole = requested || verify || !haveLast;
        const bool compare = !dirty && !requested && haveLast;
        if (compare) {
            session.rememberScreen();
        }
        if (!session.grab(whole)) {
            if (xcb_connection_has_error(conn.get())) {
                return fail("connexion au serveur X rompue");
            }
            nextAllowed = now + frameInterval;
            continue;
        }
        if (compare && session.unchanged()) {
            verify = false;  // nothing was missed
            nextAllowed = now + frameInterval;
            continue;
        }
        haveLast = true;
        session.convert(*picture);
        dirty = requested = verify = false;
        // Keep the cadence: the next picture is due one interval after this one was due, not
        // after this wake-up, which always comes a little late; but never sooner than 99% of an
        // interval after this one's time stamp, so that the frame-rate limit downstream (2%
        // tolerance, on these stamps) lets it through.
        nextAllowed = std::max(nextAllowed + frameInterval, grabTime + frameInterval * 99 / 100);
        CapturedSample sample{std::move(picture), grabbedAt, frameInterval.count()};
        if (stopping()) {
            return;
        }
        if (onSample_) {
            onSample_(sample);
        }
    }
}

}  // namespace

std::shared_ptr<ScreenCapture> makeX11ScreenCapture(DisplayInfo display, CaptureOptions options,
                                                    ScreenCapture::SampleHandler onSample,
                                                    ScreenCapture::FailureHandler onFailure,
                                                    std::string displayName) {
    return std::make_shared<ThreadedScreenCapture>(
        std::move(display), std::move(options), std::move(onSample), std::move(onFailure),
        std::string(captureQueueLabel.substr(0, 15)),
        [name = std::move(displayName)](CaptureSetup setup) {
            return std::make_shared<Worker>(std::move(setup), name);
        });
}

}  // namespace vazodizovo

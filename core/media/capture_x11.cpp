// X11 screen capture: a shared-memory grab of the display's rectangle of the root window, taken
// only when DAMAGE reports a change inside it (or on request), with the XFIXES cursor blended in,
// converted and scaled by libyuv to I420 at the output size. One thread per capture does the X
// work (capture_x11_session) and delivers the pictures.
#include <poll.h>
#include <sys/socket.h>
#include <xcb/randr.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/media/capture_error.hpp"
#include "core/media/capture_thread.hpp"
#include "core/media/capture_x11.hpp"
#include "core/media/capture_x11_session.hpp"
#include "core/media/frame_schedule.hpp"
#include "core/media/picture_pool.hpp"
#include "core/media/x11.hpp"
#include "core/support/support_log.hpp"
#include "core/support/task_queue.hpp"

namespace vazodizovo {
namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

// Once a second the whole rectangle is grabbed and compared, and the monitor's place is checked
// again, catching what events missed.
constexpr auto verifyInterval = std::chrono::seconds(1);
// The cursor is polled every frame interval for a second after it last moved, then every 100 ms.
constexpr auto idleCursorInterval = std::chrono::milliseconds(100);
// Every picture is still held downstream: the next try.
constexpr auto poolRetry = std::chrono::milliseconds(2);

// nullopt when no monitor has the id; run treats this as an unknown display, and loop treats it as
// a vanished one.
std::optional<Rect> findRect(const xcb::Display& display, std::uint32_t id) {
    for (const auto& m : x11::monitors(display)) {
        if (m.id == id) {
            return Rect{m.x, m.y, m.width, m.height};
        }
    }
    return std::nullopt;
}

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
            // Under mutex_, so xfd_ cannot be withdrawn meanwhile. Shutting the socket makes a
            // round trip that is blocked on the capture thread fail at once.
            cutSocketIfStopping();
        }
        wake_.raise();
    }
    void requestPicture() override {
        {
            std::lock_guard lock(mutex_);
            pictureRequested_ = true;
        }
        wake_.raise();
    }

  private:
    // Delivers until stopped or failed.
    void loop(const xcb::Display& conn, x11::CaptureSession& session, Rect rect);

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
        // If a stop came before the connection was published, the socket is cut at once, so set-up
        // does not block.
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
        // Nothing is reported once stopping, so a stop is never answered with a failure; resized
        // follows the same rule.
        if (!stopping() && onFailure_) {
            onFailure_(std::make_exception_ptr(CaptureError::streamFailed(text)));
        }
    }
    // The monitor is still there, with another size or place: on X11 points are pixels.
    void resized(const Rect& now) {
        if (!stopping() && onFailure_) {
            // Only size and origin change; the id and the other fields are those of the display
            // being captured.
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
    xcb::Display conn(displayName_);
    PublishedSocket published(*this, xcb_get_file_descriptor(conn.get()));
    if (!conn.usable()) {
        return finishStart(std::make_exception_ptr(CaptureError::noDisplay()));
    }
    if (!xcb::canReadRoot(conn)) {
        return finishStart(std::make_exception_ptr(CaptureError::screenRecordingDenied()));
    }
    auto found = findRect(conn, display_.cgDisplayID);
    if (!found) {
        return finishStart(std::make_exception_ptr(CaptureError::unknownDisplay(display_.id)));
    }
    // This is logged, but the session is still built; the size check below then fails start
    // without calling setUp.
    if (output_.width <= 0 || output_.height <= 0) {
        writeSupportLog(SupportLevel::error, "capture",
                        "taille de sortie impossible : " + std::to_string(output_.width) + "×" +
                            std::to_string(output_.height));
    }
    x11::CaptureSession session(conn, *found, output_, options_);
    if (output_.width <= 0 || output_.height <= 0 || !session.setUp()) {
        return finishStart(std::make_exception_ptr(
            CaptureError::streamFailed("format d'écran non pris en charge")));
    }
    // The completion comes before the first picture, which loop() then takes because dirty starts
    // true.
    finishStart(nullptr);
    loop(conn, session, *found);
}

void Worker::loop(const xcb::Display& conn, x11::CaptureSession& session, const Rect rect) {
    auto pool = std::make_shared<PicturePool>(output_.width, output_.height, options_.queueDepth);
    FrameSchedule schedule(options_.maxFPS, Clock::now());
    const auto frameInterval = schedule.interval();
    const int xfd = xcb_get_file_descriptor(conn.get());
    auto nextVerify = Clock::now() + verifyInterval;
    auto nextCursorPoll = Clock::now();
    auto cursorMovedAt = Clock::now() - std::chrono::seconds(10);
    bool dirty = true;  // the first picture
    bool requested = false;
    bool verify = false;
    bool haveLast = false;

    // Masking with 0x7F clears the bit that marks events sent by a client, so those events match
    // too. The result is true for any event at all, not only damage or geometry.
    auto drainEvents = [&](bool& damaged, bool& geometry) {
        bool any = false;
        while (auto* raw = xcb_poll_for_event(conn.get())) {
            xcb::Reply<xcb_generic_event_t> event(raw);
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
        // The earliest of: the next check, the next cursor poll, the due time when DAMAGE is
        // absent and every interval is compared, and the due time (or now, if events were already
        // queued) when something waits to be sent.
        auto wakeAt = std::min(nextVerify, options_.showsCursor ? nextCursorPoll : nextVerify);
        if (!session.hasDamage()) {
            wakeAt = std::min(wakeAt, schedule.due());
        }
        if (dirty || requested || pending) {
            wakeAt = std::min(wakeAt, pending ? now : std::max(schedule.due(), now));
        }
        // To the microsecond: a wait rounded up to whole milliseconds made every picture late
        // by half a millisecond on average, and 30 per second became 29.
        auto waitMicros =
            std::max<std::int64_t>(0, std::chrono::duration_cast<Micros>(wakeAt - now).count());
        // Split for ppoll: 1,234,567 µs gives 1 s and 234,567,000 ns.
        timespec timeout{static_cast<time_t>(waitMicros / 1'000'000),
                         static_cast<long>(waitMicros % 1'000'000) * 1000};
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        ::ppoll(fds, 2, &timeout, nullptr);
        // Cleared before the flags are read under the lock. A raise that comes after the clear
        // leaves the fd set, so the next ppoll returns at once and the request is not lost.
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
        // Events that came during the sleep join those drained before it.
        drainEvents(damaged, geometry);
        if (xcb_connection_has_error(conn.get())) {
            return fail("connexion au serveur X rompue");
        }
        if (damaged && session.takeDamage()) {
            dirty = true;
        }
        now = Clock::now();
        if (!session.hasDamage() && schedule.isDue(now)) {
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
            // Any other rectangle ends the capture through resized, so the owner can start again
            // on the new one.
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
        if (!(dirty || requested || verify) || !schedule.isDue(now)) {
            continue;
        }
        // A flag that is set but not yet due keeps the loop waking only until the due time
        // computed above.
        auto picture = pool->acquire();
        if (!picture) {
            // The flags stay set, so the same grab is tried again 2 ms later.
            schedule.retryAfter(now, poolRetry);
            continue;
        }
        const auto grabTime = Clock::now();
        const auto grabbedAt =
            std::chrono::duration_cast<Micros>(grabTime.time_since_epoch()).count();
        // A request, the first picture and the slow check take the whole rectangle; a change
        // that DAMAGE reported, only its rows.
        const bool whole = requested || verify || !haveLast;
        // The comparison is made only when nothing says the screen changed (a check or a no-DAMAGE
        // interval) and a previous grab exists. The screen is remembered before grabbing, so
        // unchanged() has something to compare against.
        const bool compare = !dirty && !requested && haveLast;
        if (compare) {
            session.rememberScreen();
        }
        if (!session.grab(whole)) {
            if (xcb_connection_has_error(conn.get())) {
                return fail("connexion au serveur X rompue");
            }
            // A grab that failed on a live connection gives up this slot; the flags stay set for
            // the next one.
            schedule.skipped(now);
            continue;
        }
        if (compare && session.unchanged()) {
            // dirty and requested are false here, so skipping the slot loses no picture.
            verify = false;  // nothing was missed
            schedule.skipped(now);
            continue;
        }
        haveLast = true;
        session.convert(*picture);
        dirty = requested = verify = false;
        // The schedule counts from the grab, not from after the conversion, and the sample carries
        // the grab time and one frame interval.
        schedule.delivered(grabTime);
        CapturedSample sample{std::move(picture), grabbedAt, frameInterval.count()};
        // Checked after the conversion, so a stop that came during it delivers nothing.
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
            // Each call builds a new Worker with its own copy of the display name.
            return std::make_shared<Worker>(std::move(setup), name);
        });
}

}  // namespace vazodizovo

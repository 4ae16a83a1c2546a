/*
 * Captures a GNOME Wayland display. The worker's run opens a Mutter remote-desktop session on the
 * display's connector and connects a PipeWireStream to the session's node. It then reports through
 * `done` and loops on the capture thread. PipeWire's own thread calls onProcess, which puts each
 * intact shared-memory frame into the FrameHandoff. The capture loop takes the newest frame,
 * converts it to I420 at the output size when the FrameSchedule says a picture is due, and hands
 * it to onSample. Stop, picture requests and stream failures set flags under the worker's mutex
 * and close or poke the handoff, and the loop checks those flags on each turn.
 */
#include <libyuv.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/media/capture_error.hpp"
#include "core/media/capture_mutter.hpp"
#include "core/media/capture_thread.hpp"
#include "core/media/displays_mutter.hpp"
#include "core/media/frame_handoff.hpp"
#include "core/media/frame_schedule.hpp"
#include "core/media/picture_pool.hpp"
#include "core/support/dbus.hpp"
#include "core/support/dbus_mutter.hpp"

namespace vazodizovo {
namespace {

using Clock = std::chrono::steady_clock;

// Every picture is still held downstream: the next try.
constexpr auto kPoolRetry = std::chrono::milliseconds(5);

// Steady-clock microseconds, the one time base for frames stamped in onProcess and for frames
// given again in loop().
std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// pw_init runs once per process however many captures connect; call_once also keeps two first
// calls from racing.
void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A PipeWire consumer of one node on a thread loop of its own. Frames go to the hand-off;
// the end of the stream is reported through `failed`.
class PipeWireStream {
  public:
    PipeWireStream(FrameHandoff& handoff, std::function<void(std::string)> failed)
        : handoff_(handoff), failed_(std::move(failed)) {}

    ~PipeWireStream() { close(); }

    // Throws CaptureError.
    void connect(std::uint32_t node, int width, int height) {
        initPipeWire();
        // A failure here throws at once. The members already set are freed by close() from the
        // destructor, which runs when `stream` unwinds in Worker::run.
        loop_ = pw_thread_loop_new("ovane.pipewire", nullptr);
        if (loop_ == nullptr) {
            throw CaptureError::streamFailed("PipeWire : boucle impossible");
        }
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
            throw CaptureError::streamFailed("PipeWire : contexte impossible");
        }
        // The loop's thread is already running and may call the listeners, so the core and stream
        // are set up with the loop locked. Errors are collected and thrown only after unlocking,
        // so the lock is never left held.
        pw_thread_loop_lock(loop_);
        std::string error;
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ == nullptr) {
            error = "PipeWire injoignable";
        } else {
            // Static tables: a registered listener keeps a pointer to its table, and `this` is the
            // data that every callback casts back.
            static const pw_core_events coreEvents = [] {
                pw_core_events e{};
                e.version = PW_VERSION_CORE_EVENTS;
                e.error = &PipeWireStream::onCoreError;
                return e;
            }();
            pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
            stream_ =
                pw_stream_new(core_, "ovane-vaviri-capture",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
            if (stream_ == nullptr) {
                error = "PipeWire : flux impossible";
            }
        }
        if (error.empty()) {
            static const pw_stream_events streamEvents = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.state_changed = &PipeWireStream::onStateChanged;
                e.param_changed = &PipeWireStream::onParamChanged;
                e.process = &PipeWireStream::onProcess;
                return e;
            }();
            pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);
            std::uint8_t buffer[1024];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
            // Offers raw video in four 32-bit layouts (the 5 counts BGRx twice, as default and as
            // choice), any size from 1×1 to 16384×16384 preferring the display's pixels, and any
            // rate up to 1000/1 with 0/1 as default.
            spa_rectangle size = SPA_RECTANGLE(std::uint32_t(width), std::uint32_t(height));
            spa_rectangle minSize = SPA_RECTANGLE(1, 1);
            spa_rectangle maxSize = SPA_RECTANGLE(16384, 16384);
            spa_fraction rate = SPA_FRACTION(0, 1);
            spa_fraction minRate = SPA_FRACTION(0, 1);
            spa_fraction maxRate = SPA_FRACTION(1000, 1);
            const spa_pod* params[1];
            params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                       SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                       SPA_VIDEO_FORMAT_RGBA),
                SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
                SPA_FORMAT_VIDEO_framerate,
                SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
            // AUTOCONNECT links to `node` at once; MAP_BUFFERS makes d.data readable directly in
            // onProcess.
            if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                               PW_STREAM_FLAG_MAP_BUFFERS),
                                  params, 1) < 0) {
                error = "PipeWire : connexion au flux impossible";
            }
        }
        pw_thread_loop_unlock(loop_);
        if (!error.empty()) {
            throw CaptureError::streamFailed(error);
        }
    }

    // Listeners are removed under the loop lock before the stream and core go, so no callback
    // meets a half-destroyed object. The loop's thread is stopped before the context is destroyed.
    // Each pointer is checked and nulled, so a second call, or a call after a failed connect, does
    // nothing more.
    void close() {
        if (loop_ == nullptr) {
            return;
        }
        pw_thread_loop_lock(loop_);
        if (stream_ != nullptr) {
            spa_hook_remove(&streamListener_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (core_ != nullptr) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        if (context_ != nullptr) {
            pw_context_destroy(context_);
            context_ = nullptr;
        }
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }

  private:
    // Only errors on the core object itself end the stream. With no message, the text comes from
    // strerror(-res), res being a negative errno.
    static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<PipeWireStream*>(data);
        if (id == PW_ID_CORE) {
            self->fail(std::string("PipeWire : ") + (message ? message : std::strerror(-res)));
        }
    }

    // streamed_ keeps the UNCONNECTED state met during start-up from counting; only a fall back to
    // it after STREAMING is reported.
    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                               const char* error) {
        auto* self = static_cast<PipeWireStream*>(data);
        if (state == PW_STREAM_STATE_STREAMING) {
            self->streamed_ = true;
        } else if (state == PW_STREAM_STATE_ERROR) {
            self->fail(std::string("PipeWire : ") + (error ? error : "erreur du flux"));
        } else if (state == PW_STREAM_STATE_UNCONNECTED && self->streamed_) {
            self->fail("PipeWire : flux interrompu");
        }
    }

    // Runs when the format is settled: records the size and byte order for onProcess, then asks
    // for buffers that fit. RGBx and RGBA become rgbx; the other two offered formats become bgrx.
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PipeWireStream*>(data);
        if (param == nullptr || id != SPA_PARAM_Format) {
            return;
        }
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) {
            return;
        }
        self->width_ = int(info.size.width);
        self->height_ = int(info.size.height);
        self->layout_ =
            (info.format == SPA_VIDEO_FORMAT_RGBx || info.format == SPA_VIDEO_FORMAT_RGBA)
                ? RawFrame::Layout::rgbx
                : RawFrame::Layout::bgrx;
        // Four bytes per pixel, rounded up to a multiple of 4: 1920 wide gives a stride of 7680
        // and, for 1080 rows, 8,294,400 bytes per buffer.
        const int stride = SPA_ROUND_UP_N(self->width_ * 4, 4);
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[2];
        // Shared memory only: a DMA-BUF would need the GPU to read back.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * self->height_), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(self->stream_, params, 2);
    }

    // Runs on PipeWire's thread. put is called before the buffer is queued back, and every
    // dequeued buffer is queued back, whether it was used or not.
    static void onProcess(void* data) {
        auto* self = static_cast<PipeWireStream*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
        if (b == nullptr) {
            return;
        }
        spa_buffer* buf = b->buffer;
        auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
        const bool corrupted =
            header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
        if (!corrupted && buf->n_datas > 0) {
            const spa_data& d = buf->datas[0];
            // An empty chunk carries only cursor or damage news: the picture did not change.
            if (d.data != nullptr && d.chunk != nullptr && d.chunk->size > 0 &&
                (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 && self->width_ > 0) {
                const int stride = d.chunk->stride > 0 ? d.chunk->stride : self->width_ * 4;
                // Full strides for all rows but the last, which needs only width*4, so a buffer
                // without padding after its final row still passes. For 1920×1080 at stride 7680:
                // 7680·1079 + 7680 = 8,294,400. A chunk whose offset plus this exceeds maxsize is
                // dropped.
                const std::uint64_t need =
                    std::uint64_t(stride) * (self->height_ - 1) + std::uint64_t(self->width_) * 4;
                if (std::uint64_t(d.chunk->offset) + need <= d.maxsize) {
                    self->handoff_.put(static_cast<const std::uint8_t*>(d.data) + d.chunk->offset,
                                       self->width_, self->height_, stride, self->layout_,
                                       nowMicros());
                }
            }
        }
        pw_stream_queue_buffer(self->stream_, b);
    }

    // A core error and a state change may both report one failure, from different threads; the
    // atomic exchange lets only the first reach failed_.
    void fail(std::string why) {
        if (!failedOnce_.exchange(true)) {
            failed_(std::move(why));
        }
    }

    FrameHandoff& handoff_;
    std::function<void(std::string)> failed_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    // PipeWire's thread only.
    int width_ = 0;
    int height_ = 0;
    RawFrame::Layout layout_ = RawFrame::Layout::bgrx;
    bool streamed_ = false;
    std::atomic<bool> failedOnce_{false};
};

// The state shared by the capture object and its thread.
class Worker final : public CaptureWorker, public std::enable_shared_from_this<Worker> {
  public:
    explicit Worker(CaptureSetup setup)
        : display_(std::move(setup.display)),
          options_(std::move(setup.options)),
          output_(setup.output),
          onSample_(std::move(setup.onSample)),
          onFailure_(std::move(setup.onFailure)) {}

    // The flag is set before the handoff is closed, so the loop sees stopping_ on the turn that
    // the close ends.
    void requestStop() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        handoff_.close();
    }

    // The loop reads and clears the flag under the same mutex; the poke ends its wait so that the
    // request does not wait for a new frame.
    void requestPicture() override {
        {
            std::lock_guard lock(mutex_);
            requested_ = true;
        }
        handoff_.poke();
    }

    void run(const ScreenCapture::StartCompletion& done) override {
        std::shared_ptr<dbus::MutterSession> session;
        // Declared after `session`, so it is destroyed first on every exit from run. Its callback
        // holds a raw `this`, which is valid because the stream never outlives run.
        PipeWireStream stream(handoff_, [this](std::string why) { streamFailed(std::move(why)); });
        try {
            auto connector = mutterConnector(display_);
            if (!connector) {
                throw CaptureError::unknownDisplay(display_.id);
            }
            auto desktop = dbus::MutterDesktop::shared();
            dbus::MutterSessionHandlers handlers;
            // The session may keep this handler after the worker's last owner lets go, so it holds
            // only a weak reference. This needs the worker to be owned by a shared_ptr, as
            // makeMutterScreenCapture makes it.
            handlers.closed = [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->streamFailed("séance fermée par le compositeur");
                }
            };
            session = desktop->startSession(
                dbus::MutterDesktop::Record{*connector, options_.showsCursor}, handlers);
            stream.connect(session->node(), display_.pixelWidth, display_.pixelHeight);
        } catch (const CaptureError&) {
            finish(done, std::current_exception(), session);
            return;
        } catch (const std::exception& e) {
            finish(done, std::make_exception_ptr(CaptureError::streamFailed(e.what())), session);
            return;
        }
        if (done) {
            done(nullptr);
        }
        loop();
        // The stream is closed before the session stops, so PipeWire's callbacks into the handoff
        // end before the node's source does.
        stream.close();
        session->stop();
        // The session's handlers point here: it goes before this worker can.
        session.reset();
    }

  private:
    void finish(const ScreenCapture::StartCompletion& done, ErrorPtr error,
                std::shared_ptr<dbus::MutterSession>& session) {
        if (session) {
            session->stop();
            session.reset();
        }
        if (done) {
            done(std::move(error));
        }
    }

    // Only the first reason is kept; the loop reports it once, as streamFailed, and then returns.
    void streamFailed(std::string why) {
        {
            std::lock_guard lock(mutex_);
            if (failure_.empty()) {
                failure_ = std::move(why);
            }
        }
        handoff_.poke();
    }

    void loop() {
        FrameSchedule schedule(options_.maxFPS, Clock::now());
        auto pool =
            std::make_shared<PicturePool>(output_.width, output_.height, options_.queueDepth);
        RawFrame frame;
        bool haveFrame = false;
        bool pending = false;  // a change or a request not delivered yet
        bool fresh = false;    // the frame came since the last delivery
        for (;;) {
            const auto now = Clock::now();
            // With nothing pending, the loop sleeps up to a second at a time. With a delivery
            // pending but not due, it sleeps until the due time. When one is pending and due, it
            // does not wait.
            if (!pending) {
                handoff_.wait(now + std::chrono::seconds(1));
            } else if (!schedule.isDue(now)) {
                handoff_.wait(schedule.due());
            }
            std::string failure;
            {
                std::lock_guard lock(mutex_);
                // Stop is checked before failure, so a failure that follows a stop is never
                // reported.
                if (stopping_) {
                    return;
                }
                failure = failure_;
                if (requested_) {
                    requested_ = false;
                    pending = true;
                }
            }
            if (!failure.empty()) {
                if (onFailure_) {
                    onFailure_(std::make_exception_ptr(CaptureError::streamFailed(failure)));
                }
                return;
            }
            // Taken as it comes, so the newest is converted when the picture is due.
            if (handoff_.take(frame)) {
                haveFrame = true;
                pending = true;
                fresh = true;
            }
            // A frame taken before its due time only sets pending. Frames taken later replace it,
            // so only the newest is converted.
            if (!pending || !haveFrame || !schedule.isDue(Clock::now())) {
                continue;
            }
            auto picture = pool->acquire();
            if (!picture) {
                // pending stays true, so the same frame is tried again 5 ms later.
                schedule.retryAfter(Clock::now(), kPoolRetry);  // every picture is out
                continue;
            }
            convert(frame, *picture);
            pending = false;
            schedule.delivered(Clock::now());
            CapturedSample sample;
            sample.image = std::move(picture);
            // A frame given again (a request on a still screen) is stamped now, so times go on.
            sample.presentationMicros = fresh ? frame.capturedMicros : nowMicros();
            fresh = false;
            sample.durationMicros = schedule.interval().count();
            {
                // Checked again after the conversion, so a stop that came during it delivers
                // nothing.
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    return;
                }
            }
            onSample_(sample);
        }
    }

    // At the output size, libyuv writes straight into the picture. Otherwise the frame is first
    // converted at its own size rounded down to even numbers into full_, then scaled; for example,
    // 1921×1081 becomes a 1920×1080 full_. full_ is reused until that size changes. ARGBToI420
    // reads bytes in B,G,R,A order, hence its use for bgrx.
    void convert(const RawFrame& f, I420Picture& out) {
        auto toI420 = f.layout == RawFrame::Layout::bgrx ? libyuv::ARGBToI420 : libyuv::ABGRToI420;
        if (f.width == out.width() && f.height == out.height()) {
            toI420(f.bytes.data(), f.stride, out.dataY(), out.strideY(), out.dataU(),
                   out.strideUV(), out.dataV(), out.strideUV(), f.width, f.height);
            return;
        }
        if (!full_ || full_->width() != (f.width & ~1) || full_->height() != (f.height & ~1)) {
            full_ = std::make_unique<I420Picture>(f.width & ~1, f.height & ~1);
        }
        toI420(f.bytes.data(), f.stride, full_->dataY(), full_->strideY(), full_->dataU(),
               full_->strideUV(), full_->dataV(), full_->strideUV(), full_->width(),
               full_->height());
        scalePicture(*full_, out);
    }

    const DisplayInfo display_;
    const CaptureOptions options_;
    const OutputSize output_;
    const ScreenCapture::SampleHandler onSample_;
    const ScreenCapture::FailureHandler onFailure_;
    FrameHandoff handoff_;
    std::unique_ptr<I420Picture> full_;  // capture thread only
    std::mutex mutex_;
    bool stopping_ = false;
    bool requested_ = false;
    std::string failure_;
};

}  // namespace

std::shared_ptr<ScreenCapture> makeMutterScreenCapture(DisplayInfo display, CaptureOptions options,
                                                       ScreenCapture::SampleHandler onSample,
                                                       ScreenCapture::FailureHandler onFailure) {
    // make_shared is what lets Worker::run take weak_from_this; the thread name fits in 15
    // characters.
    return std::make_shared<ThreadedScreenCapture>(
        std::move(display), std::move(options), std::move(onSample), std::move(onFailure),
        "ovane.capture",
        [](CaptureSetup setup) { return std::make_shared<Worker>(std::move(setup)); });
}

}  // namespace vazodizovo

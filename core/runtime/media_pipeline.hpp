#pragma once
// Shares one display once the person has consented: a capture feeding an H.264 encoder through
// a frame decimator, one MEDIA_CONFIG before the first VIDEO of every media start, VIDEO sent as
// droppable frames, and the viewer's quality and display requests.
//
// Every start and stop moves the media generation on; each handler of a capture or encoder
// remembers the generation it was made for and does nothing once it is stale, so a picture or a
// failure of an older pipeline never reaches the viewer or ends the session.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/input/pointer_mapping.hpp"
#include "core/media/capture.hpp"
#include "core/media/display_info.hpp"
#include "core/media/frame_decimator.hpp"
#include "core/media/h264_encoder.hpp"
#include "core/media/media_unavailable.hpp"
#include "core/protocol/msg_type.hpp"
#include "core/runtime/background_tasks.hpp"
#include "core/runtime/rate_controller.hpp"
#include "core/runtime/session_event.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo {

// What the pipeline needs of the relay tunnel.
class MediaLink {
  public:
    // Droppable frames are refused above this many pending bytes.
    static constexpr std::int64_t backpressureLimitBytes = 1048576;

    virtual ~MediaLink() = default;
    // Seals and queues a frame that is never dropped. Throws when it cannot be sent.
    virtual void sendSecure(MsgType type, std::uint8_t flags, ByteView plain) = 0;
    // The same, unless the link is back-pressured: false when refused.
    virtual bool sendSecureDroppable(MsgType type, std::uint8_t flags, ByteView plain) = 0;
    // Bytes accepted but not yet written by the socket.
    virtual std::int64_t pendingSendBytes() const = 0;
    // What the socket says about the link, when it says anything.
    virtual std::optional<SocketFigures> socketFigures() const { return std::nullopt; }
    // Ends the session with this cause.
    virtual void close(ErrorPtr cause) = 0;
};

// What the pipeline reports to the session's statistics.
class MediaStats {
  public:
    virtual ~MediaStats() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void recordFrame(std::int64_t bytes) = 0;
    virtual void recordDropped(std::int64_t count) = 0;
};

class MediaPipeline : public std::enable_shared_from_this<MediaPipeline> {
  public:
    struct Config {
        std::vector<DisplayInfo> displays;  // not empty
        int initialDisplay = 0;             // the first display when none has this id
        int maxWidth = 1920;
        int maxFPS = 30;
        std::int64_t maxBitrate = 4000000;
    };
    struct Parts {
        H264EncoderFactory makeEncoder;
        ScreenCaptureFactory makeCapture;
        std::shared_ptr<MediaLink> link;
        std::shared_ptr<MediaStats> stats;
        std::function<void(const SessionEvent&)> present;
        // Receives the shared display's geometry at every media start.
        std::function<void(const PointerGeometry&)> setGeometry;
        // Where captures are stopped (stopping may wait for the capture thread).
        BackgroundRunner runAsync = runInBackground;
        // Seconds on a monotonic clock, for the rate control (the steady clock when empty).
        std::function<double()> clock;
    };

    // Throws std::invalid_argument when there is no display.
    static std::shared_ptr<MediaPipeline> create(Config config, Parts parts);
    ~MediaPipeline();
    MediaPipeline(const MediaPipeline&) = delete;
    MediaPipeline& operator=(const MediaPipeline&) = delete;

    // The widest picture is maxWidth, the height following the display's proportions; both
    // rounded down to even numbers.
    static OutputSize outputSize(const DisplayInfo& display, int maxWidth);

    // Starts capturing and encoding the current display; returns before the capture has
    // started. An encoder that cannot be made gives the unavailable result.
    MediaStart start();
    // Stops whatever runs; the capture is stopped in the background.
    void stop();
    // SET_QUALITY: ceilings for the rate control, which stays under them when the link cannot
    // carry them; the decimator keeps at least one picture a second.
    void changeQuality(std::int64_t maxBitrate, std::int64_t maxFPS);
    // SET_DISPLAY: restarts the media on that display, or reports it unknown.
    void changeDisplay(int displayID);
    // A capture that reports its display resized (or moved) restarts the media at the new
    // size, as a display change does; any other capture failure ends the session.
    // REQ_KEYFRAME: the next picture is a key frame, even on a still screen.
    void requestKeyframe();

    DisplayInfo currentDisplay() const;
    // As known now: the shared display's entry follows its changes of size.
    std::vector<DisplayInfo> displays() const;
    int maxWidth() const noexcept { return maxWidth_; }
    int maxFPS() const;
    std::int64_t maxBitrate() const;
    std::uint64_t generation() const;
    std::int64_t framesAccepted() const;
    // What the rate control currently lets through.
    RateDecision rateDecision() const;
    bool running() const;

  private:
    struct Token {};

  public:
    MediaPipeline(Token, Config config, Parts parts);

  private:
    // What one media start's handlers carry.
    struct Stream {
        std::uint64_t generation;
        DisplayInfo display;
        OutputSize size;
    };

    bool isCurrent(std::uint64_t generation) const;
    void onCaptureFailure(std::uint64_t generation, ErrorPtr error);
    void restartOn(const DisplayInfo& display);
    void failIfCurrent(std::uint64_t generation, ErrorPtr cause);
    void onCaptured(const Stream& stream, const CapturedSample& sample);
    void onEncoded(const Stream& stream, const EncodedSample& sample);
    // A picture the viewer will not get: the next one must not refer to it.
    void recoverAfterLoss(std::uint64_t generation);
    // A key frame and a fresh picture; only for that stream when a generation is given.
    void askForKeyframe(std::optional<std::uint64_t> generation);
    void present(const SessionEvent& event) const;
    LinkReading readLink() const;

    const int maxWidth_;
    const Parts parts_;

    mutable std::mutex mutex_;
    std::vector<DisplayInfo> displays_;
    DisplayInfo currentDisplay_;
    int maxFPS_;
    std::int64_t maxBitrate_;
    std::shared_ptr<ScreenCapture> capture_;
    std::shared_ptr<H264Encoder> encoder_;
    bool mediaConfigSent_ = false;
    FrameDecimator decimator_;
    std::int64_t framesAccepted_ = 0;
    RateController rate_;
    std::int64_t sentVideoBytes_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace vazodizovo

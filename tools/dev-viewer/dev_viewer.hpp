#pragma once
// The development viewer: the technician's side, on loopback. It joins a code at the relay,
// sends its HELLO with a fresh key pair, derives the keys from the PEER it receives, shows the
// four words, opens every sealed frame, decodes the video and keeps statistics, and sends the
// technician's pointer, keys, clipboard and requests. A library, so that tests and benchmarks
// drive it in-process; ovane-dev-viewer is a thin main around it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto/keypair.hpp"
#include "core/crypto/session_keys.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/tunnel/tunnel_transport.hpp"
#include "tools/dev-viewer/h264_decoder.hpp"
#include "tools/dev-viewer/viewer_actions.hpp"
#include "tools/dev-viewer/viewer_stats.hpp"

namespace vazodizovo::dev {

struct ViewerOptions {
    std::string relayUrl;  // the agent URL as the relay prints it
    std::string code;
    // Without a code: join the latest session of this enrolled host, which shows none.
    std::string host;
    std::string operatorName = "Technicien";
    bool forced = false;
    std::string reason;
    // Ping the relay this often for the round trip (0: never).
    std::chrono::milliseconds pingEvery{1000};
};

class DevViewer : public std::enable_shared_from_this<DevViewer> {
  public:
    // The /ws/viewer URL for a code, derived from the relay's agent URL.
    static std::string viewerUrl(const ViewerOptions& options);

    explicit DevViewer(ViewerOptions options, TransportFactory transports = {});
    ~DevViewer();

    void start();
    void close();

    // The phrase once PEER has arrived ("w1 · w2 · w3 · w4").
    std::optional<std::string> waitForWords(std::chrono::milliseconds timeout);
    std::optional<std::string> words() const;
    // Waits until the predicate over the statistics holds.
    bool waitUntil(const std::function<bool(const ViewerStats&)>& done,
                   std::chrono::milliseconds timeout);
    // Until `count` pictures were decoded since the start.
    bool waitForPictures(std::uint64_t count, std::chrono::milliseconds timeout);
    ViewerStats stats() const;
    bool isClosed() const;

    // The last clean picture, if any.
    std::shared_ptr<const DecodedPicture> lastPicture() const;
    // Throws ViewerError (noPicture, pictureFile).
    void saveLastPicture(const std::string& pngPath) const;

    // Seals with the viewer-to-agent key and sends. Throws until PEER has given the keys.
    void sendSecure(MsgType type, std::uint8_t flags, ByteView plain);
    void send(const OutgoingMessage& message) { sendSecure(message.type, 0, message.payload); }
    void pointer(const PointerEvent& event) { send(pointerMessage(event)); }
    void key(const KeyEvent& event) { send(keyMessage(event)); }
    void clipboard(std::string_view text) { send(clipboardMessage(text)); }
    void setQuality(const SetQualityPayload& quality) { send(qualityMessage(quality)); }
    void setDisplay(std::uint8_t displayID) { send(displayMessage(displayID)); }
    void requestKeyframe() { send(keyframeRequest()); }
    // Sends, sleeps or waits; false when a wait ran out of time. Blocks: not for pool threads.
    bool run(const ViewerAction& action);
    // Every opened frame, on a transport thread.
    void setOnSecureFrame(std::function<void(MsgType, std::uint8_t, const Bytes&)> f);
    // Every clean picture, on the viewer's decoding thread, as soon as it is decoded. It must not
    // own the viewer.
    void setOnPicture(std::function<void(const DecodedPicture&)> f);

  private:
    void armReceive();
    void onMessage(const Bytes& bytes);
    void decodeLoop();
    void stopDecoding();
    void onMediaConfig(const Bytes& plain);
    void onVideo(const Bytes& plain);
    void onAgentStats(const Bytes& plain);
    void sendRaw(Bytes message);
    void schedulePing();

    ViewerOptions options_;
    TransportFactory transports_;
    Keypair keypair_;
    std::shared_ptr<TunnelTransport> transport_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<SessionKeys> keys_;
    std::optional<std::string> words_;
    ViewerStats stats_;
    bool closed_ = false;
    std::uint64_t nextEcho_ = 1;
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> pings_;
    std::function<void(MsgType, std::uint8_t, const Bytes&)> onSecureFrame_;
    std::shared_ptr<void> pinger_;
    std::function<void(const DecodedPicture&)> onPicture_;
    std::shared_ptr<const DecodedPicture> lastPicture_;
    // MEDIA_CONFIG and VIDEO in arrival order, for the decoding thread.
    std::deque<std::pair<MsgType, Bytes>> toDecode_;
    bool decodeStop_ = false;
    std::condition_variable decodeWake_;
    std::thread decodeThread_;
    // Used only by the decoding thread: no lock.
    std::unique_ptr<H264Decoder> decoder_;
};

}  // namespace vazodizovo::dev

#pragma once
// The development viewer: the technician's side, on loopback. It joins a code at the relay,
// sends its HELLO with a fresh key pair, derives the keys from the PEER it receives, shows the
// four words, opens every sealed frame and keeps statistics. A library, so that tests drive it
// in-process; ovane-dev-viewer is a thin main around it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/crypto/keypair.hpp"
#include "core/crypto/session_keys.hpp"
#include "core/protocol/frame.hpp"
#include "core/tunnel/tunnel_transport.hpp"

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

struct ViewerStats {
    struct PerType {
        std::uint64_t frames = 0;
        std::uint64_t bytes = 0;  // plaintext bytes
    };
    std::map<std::string, PerType> byType;  // "video", "stats", ...
    std::uint64_t sealedErrors = 0;
    std::uint64_t rttSamples = 0;
    double lastRttMs = 0;
    double meanRttMs = 0;
    std::optional<int> closeCode;

    // One line of JSON.
    std::string json() const;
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
    ViewerStats stats() const;
    bool isClosed() const;

    // Seals with the viewer-to-agent key and sends.
    void sendSecure(MsgType type, std::uint8_t flags, ByteView plain);
    // Every opened frame, on a transport thread.
    void setOnSecureFrame(std::function<void(MsgType, std::uint8_t, const Bytes&)> f);

  private:
    void armReceive();
    void onMessage(const Bytes& bytes);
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
};

}  // namespace vazodizovo::dev

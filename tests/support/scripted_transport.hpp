#pragma once
// A TunnelTransport driven by the test: it records what the tunnel sends and how it cancels, and
// delivers whatever messages, errors and close codes the test scripts.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/frame.hpp"
#include "core/tunnel/tunnel_transport.hpp"

namespace vazodizovo::testing {

class ScriptedTransport : public TunnelTransport {
  public:
    struct Cancel {
        bool abnormal = false;
        int code = 0;  // 0 for cancel(abnormal)
        std::optional<std::string> reason;
        std::size_t sentBefore = 0;  // messages handed over before this cancel
    };

    explicit ScriptedTransport(std::string url = {}) : url_(std::move(url)) {}

    // When false, sends stay pending until completeSends() (a link that does not drain).
    void setAutoComplete(bool on);
    // While held, send() blocks the caller (the tunnel's send queue) until released.
    void holdSends();
    void releaseSends();
    // Waits until a send is blocked by holdSends().
    bool waitForHeldSend(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // TunnelTransport
    void resume() override;
    void send(OutboundMessage message, SendCompletion completion) override;
    void receive(ReceiveHandler handler) override;
    void cancel(bool abnormal) override;
    void cancel(int applicationCode, std::optional<std::string> reason) override;
    int closeCode() const override;
    std::optional<std::string> closeReason() const override;

    // Script: the next message or error for the outstanding receive. Returns false when no
    // receive is armed (nothing delivered).
    bool deliver(TunnelInbound inbound);
    bool deliverFrame(const Frame& frame) { return deliver(TunnelInbound::binary(frame.encode())); }
    bool fail(ErrorPtr error);
    // A close from the server: sets the close code and reason, then fails the receive.
    bool closeByServer(int code, std::optional<std::string> reason);
    // The server's close frame was read; nothing has failed yet.
    void setReceivedClose(int code, std::optional<std::string> reason);
    // Waits until a receive is armed (the tunnel re-arms from another thread).
    bool waitForReceive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until at least n messages were handed over.
    bool waitForSent(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Completes pending sends (oldest first), with the error when given. Returns how many.
    std::size_t completeSends(ErrorPtr error = nullptr, std::size_t max = SIZE_MAX);

    std::string url() const { return url_; }
    int resumeCount() const;
    bool receiveArmed() const;
    std::vector<Bytes> sent() const;
    std::vector<Frame> sentFrames() const;
    std::size_t pendingSends() const;
    std::vector<Cancel> cancels() const;

  private:
    std::string url_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool autoComplete_ = true;
    bool held_ = false;
    int blocked_ = 0;
    int resumes_ = 0;
    std::vector<Bytes> sent_;
    std::vector<SendCompletion> pending_;
    ReceiveHandler receiver_;
    std::vector<Cancel> cancels_;
    int closeCode_ = 0;
    std::optional<std::string> closeReason_;
};

// The transport factory given to a tunnel: each attempt gets a new scripted transport.
class ScriptedTransportFactory {
  public:
    TransportFactory factory();
    // When set, transports are made with automatic send completion off.
    void setAutoComplete(bool on);
    std::size_t count() const;
    std::shared_ptr<ScriptedTransport> at(std::size_t i) const;
    std::shared_ptr<ScriptedTransport> latest() const;
    std::vector<std::string> urls() const;

  private:
    mutable std::mutex mutex_;
    bool autoComplete_ = true;
    std::vector<std::shared_ptr<ScriptedTransport>> made_;
};

}  // namespace vazodizovo::testing

#pragma once
// Follows the bytes a WebSocket client reads from its server (the HTTP answer to the upgrade,
// then the frames) and keeps the first close frame's code and reason bytes as they came.
// The WebSocket library refuses some close frames outright (a reason that is not UTF-8, a code it
// deems reserved) and then reports neither; the relay still said why it closed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vazodizovo {

class CloseFrameWatch {
  public:
    // What a close frame said. A frame without a status, too short to hold one or with status 0
    // reads as 1005, the code WebSocket reports for "no status received".
    struct Close {
        int code = 0;
        std::string reason;  // raw bytes, possibly not UTF-8
    };
    static constexpr int noStatusCode = 1005;

    // The next bytes read from the server, in order.
    void feed(const std::uint8_t* data, std::size_t size);
    // The first close frame, once all of it was read.
    const std::optional<Close>& close() const noexcept { return close_; }

  private:
    enum class Stage { httpHead, frameHead, payload, done };
    static constexpr std::size_t maxControlPayload = 125;

    void headComplete();
    void payloadComplete();

    Stage stage_ = Stage::httpHead;
    int headEndMatched_ = 0;  // bytes of "\r\n\r\n" matched so far
    std::uint8_t head_[14] = {};
    std::size_t headHave_ = 0;
    std::size_t headNeed_ = 2;
    bool isClose_ = false;
    bool masked_ = false;
    std::uint64_t payloadLeft_ = 0;
    std::uint64_t payloadOffset_ = 0;
    std::string closePayload_;
    std::optional<Close> close_;
};

}  // namespace vazodizovo

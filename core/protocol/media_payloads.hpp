#pragma once
// The sealed JSON control messages of a sharing session: MEDIA_CONFIG and STATS (sent),
// SET_QUALITY (received).
#include <cstdint>
#include <string>

#include "core/protocol/proto_json.hpp"

namespace vazodizovo {

// Sent before the first video frame of each media start.
struct MediaConfigPayload {
    std::string codec;  // RFC 6381 codec string, e.g. "avc1.4D0028"
    std::int64_t width = 0;
    std::int64_t height = 0;
    double scale = 1.0;        // of the captured display
    std::int64_t display = 0;  // identifier of the captured display
    std::string avcc;          // avcC record, base64url without padding

    void toJSON(JSONValue& out) const;
    static MediaConfigPayload fromJSON(const JSONValue& in, const std::string& path = {});

    friend bool operator==(const MediaConfigPayload&, const MediaConfigPayload&) = default;
};

struct SetQualityPayload {
    std::int64_t maxBitrate = 0;  // bits per second
    std::int64_t maxFPS = 0;

    void toJSON(JSONValue& out) const;
    static SetQualityPayload fromJSON(const JSONValue& in, const std::string& path = {});

    friend bool operator==(const SetQualityPayload&, const SetQualityPayload&) = default;
};

// Sent periodically; rates are over the last window.
struct StatsPayload {
    std::int64_t rttMS = 0;
    std::int64_t queueBytes = 0;  // queued in the tunnel, not yet on the socket
    std::int64_t bitrate = 0;
    std::int64_t fps = 0;
    std::int64_t dropped = 0;

    void toJSON(JSONValue& out) const;
    static StatsPayload fromJSON(const JSONValue& in, const std::string& path = {});

    friend bool operator==(const StatsPayload&, const StatsPayload&) = default;
};

}  // namespace vazodizovo

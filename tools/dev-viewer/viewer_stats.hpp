#pragma once
// What the development viewer counts of a session, and its one-line JSON report.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/media_payloads.hpp"

namespace vazodizovo::dev {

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
    // Why the link ended when it did not end with a close code (not in json()).
    std::optional<std::string> linkError;

    // The video as decoded here.
    std::uint64_t mediaConfigs = 0;
    std::optional<MediaConfigPayload> mediaConfig;  // the latest
    std::uint64_t pictures = 0;                     // decoded cleanly
    std::uint64_t keyframes = 0;                    // of those, IDR pictures
    std::uint64_t undecodable = 0;                  // VIDEO that gave no clean picture
    int width = 0;                                  // of the last picture
    int height = 0;
    // Per picture, from the agent's capture to the end of its decoding here, in milliseconds.
    // The sample's time is the agent's monotonic clock at the capture, so this holds only when
    // the agent runs on this machine; other pictures count no delay. At most maxDelays kept.
    static constexpr std::size_t maxDelays = 100000;
    std::vector<double> delaysMs;
    std::vector<std::int64_t> delaysCapturedMicros;  // each delay's capture time, as sent
    // Nearest rank, p in [0, 100]; not-a-number without delays.
    double delayPercentileMs(double p) const;

    // The agent's STATS messages, summed: pictures it dropped, its largest send queue.
    std::uint64_t agentStats = 0;
    std::int64_t agentDropped = 0;
    std::int64_t agentQueueBytesMax = 0;

    // One line of JSON.
    std::string json() const;
};

}  // namespace vazodizovo::dev

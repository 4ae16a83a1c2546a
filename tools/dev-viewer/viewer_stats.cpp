/*
 * Derives report values from counters filled elsewhere: delay percentiles by nearest rank over a
 * sorted copy, and json() as one compact ordered JSON object.
 */
#include "tools/dev-viewer/viewer_stats.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vazodizovo::dev {

double ViewerStats::delayPercentileMs(double p) const {
    if (delaysMs.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Sorts a copy on every call, so delaysMs keeps its order, and json() sorts three times.
    auto sorted = delaysMs;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank is ceil(p/100·n) with a minimum of 1. For n=10 and p=95, ceil(9.5)=10 gives the
    // largest value; p=0 gives the smallest and p=100 the maximum.
    auto rank = static_cast<std::size_t>(
        std::ceil(std::clamp(p, 0.0, 100.0) / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

std::string ViewerStats::json() const {
    nlohmann::ordered_json j;
    j["frames"] = nlohmann::ordered_json::object();
    j["bytes"] = nlohmann::ordered_json::object();
    for (const auto& [name, t] : byType) {
        j["frames"][name] = t.frames;
        j["bytes"][name] = t.bytes;
    }
    j["sealed_errors"] = sealedErrors;
    j["rtt_samples"] = rttSamples;
    j["rtt_ms"] = meanRttMs;
    if (closeCode) {
        j["close_code"] = *closeCode;
    }
    auto& video = j["video"];
    video["configs"] = mediaConfigs;
    video["pictures"] = pictures;
    video["keyframes"] = keyframes;
    video["undecodable"] = undecodable;
    // Reads "0x0" before any picture.
    video["size"] = std::to_string(width) + "x" + std::to_string(height);
    // The delay block is left out rather than written with not-a-number values.
    if (!delaysMs.empty()) {
        video["delay_ms"] = {{"p50", delayPercentileMs(50)},
                             {"p95", delayPercentileMs(95)},
                             {"max", delayPercentileMs(100)}};
    }
    j["agent"] = {
        {"stats", agentStats}, {"dropped", agentDropped}, {"queue_bytes_max", agentQueueBytesMax}};
    return j.dump();
}

}  // namespace vazodizovo::dev

/*
 * Converts the media session's JSON control records to and from JSON objects. Each record writes
 * every field and requires every key when reading. Integers go through readInteger, so 30.0 is
 * read as 30 but 29.97 fails. Only the floating scale of MEDIA_CONFIG is checked to be finite
 * before writing.
 */
#include "core/protocol/media_payloads.hpp"

#include "core/protocol/json_fields.hpp"

namespace vazodizovo {

void MediaConfigPayload::toJSON(JSONValue& out) const {
    out = JSONValue::object();
    out["codec"] = codec;
    out["width"] = width;
    out["height"] = height;
    // A NaN or infinite scale throws JSONEncodeError instead of producing JSON that cannot be
    // parsed.
    out["scale"] = jsonfields::finiteNumber(scale, "scale");
    out["display"] = display;
    out["avcc"] = avcc;
}

// The keys are read in field order, so with several faults the first failing field is the one
// reported.
MediaConfigPayload MediaConfigPayload::fromJSON(const JSONValue& in, const std::string& path) {
    jsonfields::ObjectReader r(in, path);
    MediaConfigPayload m;
    m.codec = r.string("codec");
    m.width = r.integer("width");
    m.height = r.integer("height");
    m.scale = r.number("scale");
    m.display = r.integer("display");
    m.avcc = r.string("avcc");
    return m;
}

void SetQualityPayload::toJSON(JSONValue& out) const {
    out = JSONValue::object();
    out["max_bitrate"] = maxBitrate;
    out["max_fps"] = maxFPS;
}

SetQualityPayload SetQualityPayload::fromJSON(const JSONValue& in, const std::string& path) {
    jsonfields::ObjectReader r(in, path);
    SetQualityPayload q;
    q.maxBitrate = r.integer("max_bitrate");
    q.maxFPS = r.integer("max_fps");
    return q;
}

void StatsPayload::toJSON(JSONValue& out) const {
    out = JSONValue::object();
    out["rtt_ms"] = rttMS;
    out["queue_bytes"] = queueBytes;
    out["bitrate"] = bitrate;
    out["fps"] = fps;
    out["dropped"] = dropped;
}

// Negative values are not rejected. Any signed 64-bit integer is accepted for each counter.
StatsPayload StatsPayload::fromJSON(const JSONValue& in, const std::string& path) {
    jsonfields::ObjectReader r(in, path);
    StatsPayload s;
    s.rttMS = r.integer("rtt_ms");
    s.queueBytes = r.integer("queue_bytes");
    s.bitrate = r.integer("bitrate");
    s.fps = r.integer("fps");
    s.dropped = r.integer("dropped");
    return s;
}

}  // namespace vazodizovo

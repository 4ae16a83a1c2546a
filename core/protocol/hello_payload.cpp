/*
 * Converts the HELLO payload and its display descriptors to and from JSON, and maps its two
 * optional members onto the three-way Mode. make fills enrolmentCode or host from a Mode. mode()
 * reads them back and is the one place that rejects both being set, since neither toJSON nor
 * fromJSON checks it. Optional keys are omitted when unset, and on reading, a null where a key may
 * be absent fails rather than counting as absent.
 */
#include "core/protocol/hello_payload.hpp"

#include "core/protocol/host_error.hpp"
#include "core/protocol/json_fields.hpp"

namespace vazodizovo {

void DisplayDescriptor::toJSON(JSONValue& out) const {
    out = JSONValue::object();
    out["id"] = id;
    out["w"] = w;
    out["h"] = h;
    // A NaN or infinite scale throws JSONEncodeError, because JSON has no way to write it.
    out["scale"] = jsonfields::finiteNumber(scale, "scale");
    out["name"] = name;
}

DisplayDescriptor DisplayDescriptor::fromJSON(const JSONValue& in, const std::string& path) {
    jsonfields::ObjectReader r(in, path);
    DisplayDescriptor d;
    d.id = r.integer("id");
    d.w = r.integer("w");
    d.h = r.integer("h");
    d.scale = r.number("scale");
    d.name = r.string("name");
    return d;
}

HelloPayload HelloPayload::make(const Mode& mode, std::string pubkey,
                                std::vector<DisplayDescriptor> displays) {
    HelloPayload hello;
    hello.pubkey = std::move(pubkey);
    hello.displays = std::move(displays);
    // Anonymous matches neither branch, so both optional members stay unset.
    if (const auto* enrolling = std::get_if<Enrolling>(&mode)) {
        hello.enrolmentCode = enrolling->code;
    } else if (const auto* enrolled = std::get_if<Enrolled>(&mode)) {
        hello.host = enrolled->host;
    }
    return hello;
}

HelloPayload::Mode HelloPayload::mode() const {
    // fromJSON accepts a payload carrying both keys, so the exclusion is enforced only when the
    // mode is asked for.
    if (enrolmentCode && host) {
        throw HostError::exclusiveHelloFields();
    }
    if (enrolmentCode) {
        return Enrolling{*enrolmentCode};
    }
    if (host) {
        return Enrolled{*host};
    }
    return Anonymous{};
}

void HelloPayload::toJSON(JSONValue& out) const {
    out = JSONValue::object();
    out["v"] = v;
    out["platform"] = platform;
    out["pubkey"] = pubkey;
    JSONValue list = JSONValue::array();
    for (const auto& d : displays) {
        JSONValue item;
        d.toJSON(item);
        list.push_back(std::move(item));
    }
    out["displays"] = std::move(list);
    // host and enrolment_code are written only when set, so an unset value is an absent key and
    // never null.
    if (host) {
        JSONValue h;
        host->toJSON(h);
        out["host"] = std::move(h);
    }
    out["agent_version"] = agentVersion;
    if (enrolmentCode) {
        out["enrolment_code"] = *enrolmentCode;
    }
}

namespace {

// Absent: no value. Null: sent but unreadable, which closes the connection.
const JSONValue* optionalMember(const jsonfields::ObjectReader& r, const char* key) {
    // This differs from ObjectReader's optional readers, which treat null the same as absent.
    const JSONValue* member = r.find(key);
    if (member != nullptr && member->is_null()) {
        throw JSONDecodeError::dataCorrupted(
            r.pathOf(key), std::string("champ « ") + key +
                               " » nul : présent mais illisible, la connexion se ferme (§5 bis)");
    }
    return member;
}

}  // namespace

HelloPayload HelloPayload::fromJSON(const JSONValue& in, const std::string& path) {
    jsonfields::ObjectReader r(in, path);
    HelloPayload hello;
    hello.v = r.integer("v");
    hello.platform = r.string("platform");
    hello.agentVersion = r.string("agent_version");
    hello.pubkey = r.string("pubkey");
    const JSONValue& list = r.array("displays");
    hello.displays.reserve(list.size());
    // Each element gets an indexed path for errors. With an empty path the second display reads as
    // "displays[1]", and under path "p" it reads as "p.displays[1]".
    for (std::size_t i = 0; i < list.size(); ++i) {
        hello.displays.push_back(DisplayDescriptor::fromJSON(
            list[i], r.pathOf("displays") + "[" + std::to_string(i) + "]"));
    }
    // The mode rule is not checked here. Call mode() to reject a HELLO that carries both keys.
    if (const JSONValue* code = optionalMember(r, "enrolment_code")) {
        hello.enrolmentCode = jsonfields::readString(*code, r.pathOf("enrolment_code"));
    }
    if (const JSONValue* host = optionalMember(r, "host")) {
        hello.host = HostAttestation::fromJSON(*host, r.pathOf("host"));
    }
    return hello;
}

}  // namespace vazodizovo

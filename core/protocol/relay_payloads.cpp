#include "core/protocol/relay_payloads.hpp"

#include "core/protocol/json_fields.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {

bool SessionPayload::isWellFormedCode(std::string_view code) {
    if (code.size() != 6) {
        return false;
    }
    for (char c : code) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

void SessionPayload::toJSON(JSONValue& out) const {
    out = JSONValue::object();
    out["session_id"] = sessionID;
    out["code"] = code;
    out["expires_in"] = expiresIn;
}

SessionPayload SessionPayload::fromJSON(const JSONValue& in, const std::string& path) {
    jsonfields::ObjectReader r(in, path);
    SessionPayload s;
    s.sessionID = r.string("session_id");
    s.code = r.string("code");
    s.expiresIn = r.integer("expires_in");
    return s;
}

std::string PeerPayload::sanitizedForDisplay(std::string_view raw) {
    return text::sanitizedForDisplay(raw);
}

std::string PeerPayload::operatorForDisplay() const {
    return text::sanitizedForDisplay(operatorName, text::kNameNotGiven);
}

std::optional<std::string> PeerPayload::reasonForDisplay() const {
    if (!reason) {
        return std::nullopt;
    }
    std::string cleaned = sanitizedForDisplay(*reason);
    if (cleaned.empty()) {
        return std::nullopt;
    }
    return cleaned;
}

void PeerPayload::toJSON(JSONValue& out) const {
    out = JSONValue::object();
    out["session_id"] = sessionID;
    out["pubkey"] = pubkey;
    out["operator"] = operatorName;
    if (forced) {
        out["forced"] = *forced;
    }
    if (reason) {
        out["reason"] = *reason;
    }
}

PeerPayload PeerPayload::fromJSON(const JSONValue& in, const std::string& path) {
    jsonfields::ObjectReader r(in, path);
    PeerPayload p;
    p.sessionID = r.string("session_id");
    p.pubkey = r.string("pubkey");
    p.operatorName = r.string("operator");
    if (const JSONValue* forced = r.find("forced"); forced != nullptr && !forced->is_null()) {
        p.forced = jsonfields::readBoolean(*forced, r.pathOf("forced"));
    }
    if (const JSONValue* reason = r.find("reason"); reason != nullptr && !reason->is_null()) {
        p.reason = jsonfields::readString(*reason, r.pathOf("reason"));
    }
    return p;
}

}  // namespace vazodizovo

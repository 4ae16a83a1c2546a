/*
 * Writes a host attestation as a flat JSON object and reads it back. Every key is required, ts
 * must be a whole number, and force_allowed must be a boolean. Checking what the values mean is
 * left to the caller.
 */
#include "core/protocol/host_attestation.hpp"

#include "core/protocol/json_fields.hpp"

namespace vazodizovo {

void HostAttestation::toJSON(JSONValue& out) const {
    out = JSONValue::object();
    out["id"] = id;
    out["identity"] = identity;
    out["nonce"] = nonce;
    out["ts"] = ts;
    out["sig"] = sig;
    out["force_allowed"] = forceAllowed;
    out["name"] = name;
}

HostAttestation HostAttestation::fromJSON(const JSONValue& in, const std::string& path) {
    jsonfields::ObjectReader r(in, path);
    HostAttestation a;
    a.id = r.string("id");
    a.identity = r.string("identity");
    a.nonce = r.string("nonce");
    // A whole-valued float such as 1.7e9 is accepted as an integer.
    a.ts = r.integer("ts");
    a.sig = r.string("sig");
    a.forceAllowed = r.boolean("force_allowed");
    a.name = r.string("name");
    return a;
}

}  // namespace vazodizovo

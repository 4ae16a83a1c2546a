/*
 * Converts the enrolment request and answer bodies and the identity announcement to and from JSON
 * objects. Each toJSON replaces the target with a fresh object and writes its keys in a fixed
 * order. Each fromJSON reads members by name through an ObjectReader that is given the caller's
 * path. A withdrawal is built from the completion that came before it, so both bodies carry the
 * same proof values.
 */
#include "core/identity/enrolment_records.hpp"

#include "core/protocol/json_fields.hpp"

namespace vazodizovo {

// Assigning a new object first drops whatever out held, so no stale key survives in the written
// body.
void EnrolmentCompletion::toJSON(JSONOut& out) const {
    out = JSONOut::object();
    out["code"] = code;
    out["identity"] = identity;
    out["name"] = name;
    out["sig"] = sig;
    out["session_id"] = sessionID;
    out["force_allowed"] = forceAllowed;
}

EnrolmentCompletion EnrolmentCompletion::fromJSON(const JSONIn& in, const std::string& path) {
    jsonfields::ObjectReader reader(in, path);
    EnrolmentCompletion c;
    c.code = reader.string("code");
    c.identity = reader.string("identity");
    c.name = reader.string("name");
    c.sig = reader.string("sig");
    c.sessionID = reader.string("session_id");
    c.forceAllowed = reader.boolean("force_allowed");
    return c;
}

// Copies every completion field unchanged and adds only the service's host id, so the withdrawal
// repeats the exact signed values of the completion it undoes.
EnrolmentWithdrawal EnrolmentWithdrawal::from(const EnrolmentCompletion& completion,
                                              std::string hostID) {
    EnrolmentWithdrawal w;
    w.code = completion.code;
    w.identity = completion.identity;
    w.name = completion.name;
    w.sig = completion.sig;
    w.hostID = std::move(hostID);
    w.sessionID = completion.sessionID;
    w.forceAllowed = completion.forceAllowed;
    return w;
}

void EnrolmentWithdrawal::toJSON(JSONOut& out) const {
    out = JSONOut::object();
    out["code"] = code;
    out["identity"] = identity;
    out["name"] = name;
    out["sig"] = sig;
    out["host_id"] = hostID;
    out["session_id"] = sessionID;
    out["force_allowed"] = forceAllowed;
}

EnrolmentWithdrawal EnrolmentWithdrawal::fromJSON(const JSONIn& in, const std::string& path) {
    jsonfields::ObjectReader reader(in, path);
    EnrolmentWithdrawal w;
    w.code = reader.string("code");
    w.identity = reader.string("identity");
    w.name = reader.string("name");
    w.sig = reader.string("sig");
    w.hostID = reader.string("host_id");
    w.sessionID = reader.string("session_id");
    w.forceAllowed = reader.boolean("force_allowed");
    return w;
}

void EnrolmentAcceptance::toJSON(JSONOut& out) const {
    out = JSONOut::object();
    out["host_id"] = hostID;
    // Absent tenant members are left out rather than written as null. fromJSON reads them with
    // optionalString, so a missing key decodes back to an absent value and the body round-trips.
    if (tenantID) {
        out["tenant_id"] = *tenantID;
    }
    if (tenantName) {
        out["tenant_name"] = *tenantName;
    }
    out["force_allowed"] = forceAllowed;
}

EnrolmentAcceptance EnrolmentAcceptance::fromJSON(const JSONIn& in, const std::string& path) {
    jsonfields::ObjectReader reader(in, path);
    EnrolmentAcceptance a;
    // host_id and force_allowed go through the required readers, the two tenant members through
    // the optional one.
    a.hostID = reader.string("host_id");
    a.tenantID = reader.optionalString("tenant_id");
    a.tenantName = reader.optionalString("tenant_name");
    a.forceAllowed = reader.boolean("force_allowed");
    return a;
}

void HostIdentityAnnouncement::toJSON(JSONOut& out) const {
    out = JSONOut::object();
    out["host_id"] = hostID;
    out["identity"] = identity;
}

HostIdentityAnnouncement HostIdentityAnnouncement::fromJSON(const JSONIn& in,
                                                            const std::string& path) {
    jsonfields::ObjectReader reader(in, path);
    HostIdentityAnnouncement a;
    a.hostID = reader.string("host_id");
    a.identity = reader.string("identity");
    return a;
}

}  // namespace vazodizovo

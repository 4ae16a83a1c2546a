#pragma once
// The JSON bodies of the enrolment endpoints and the identity announcement sent to the operator's
// console once an enrolment is stored. Keys are written in the order the service expects.
#include <optional>
#include <string>

#include "core/protocol/proto_json.hpp"

namespace vazodizovo {

// Body of POST /api/enrolment/complete.
struct EnrolmentCompletion {
    std::string code;      // as typed by the person
    std::string identity;  // Ed25519 public key, base64url without padding
    std::string name;      // trimmed host name
    std::string sig;       // enrolment signature, base64url without padding
    std::string sessionID;
    bool forceAllowed = false;

    // Keys: code, identity, name, sig, session_id, force_allowed.
    void toJSON(JSONOut& out) const;
    static EnrolmentCompletion fromJSON(const JSONIn& in, const std::string& path = {});

    friend bool operator==(const EnrolmentCompletion&, const EnrolmentCompletion&) = default;
};

// Body of POST /api/enrolment/withdraw: the completion's values and the host id the service gave.
struct EnrolmentWithdrawal {
    std::string code;
    std::string identity;
    std::string name;
    std::string sig;
    std::string hostID;
    std::string sessionID;
    bool forceAllowed = false;

    static EnrolmentWithdrawal from(const EnrolmentCompletion& completion, std::string hostID);

    // Keys: code, identity, name, sig, host_id, session_id, force_allowed.
    void toJSON(JSONOut& out) const;
    static EnrolmentWithdrawal fromJSON(const JSONIn& in, const std::string& path = {});

    friend bool operator==(const EnrolmentWithdrawal&, const EnrolmentWithdrawal&) = default;
};

// Body of a successful completion answer. Decoding is strict: "host_id" (string) and
// "force_allowed" (boolean) are required, the tenant members are strings when present.
struct EnrolmentAcceptance {
    std::string hostID;
    std::optional<std::string> tenantID;
    std::optional<std::string> tenantName;
    bool forceAllowed = false;

    void toJSON(JSONOut& out) const;
    static EnrolmentAcceptance fromJSON(const JSONIn& in, const std::string& path = {});

    friend bool operator==(const EnrolmentAcceptance&, const EnrolmentAcceptance&) = default;
};

// The sealed hostIdentity message: which key now speaks for which host.
struct HostIdentityAnnouncement {
    std::string hostID;
    std::string identity;  // base64url without padding

    // Keys: host_id, identity.
    void toJSON(JSONOut& out) const;
    static HostIdentityAnnouncement fromJSON(const JSONIn& in, const std::string& path = {});

    friend bool operator==(const HostIdentityAnnouncement&,
                           const HostIdentityAnnouncement&) = default;
};

}  // namespace vazodizovo

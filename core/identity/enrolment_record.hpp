#pragma once
// What an enrolled host keeps about its enrolment, and whether it is enrolled.
#include <optional>
#include <string>
#include <variant>

#include "core/protocol/proto_json.hpp"

namespace vazodizovo {

// A point in time as seconds since 2001-01-01 00:00:00 UTC, fractional: the stored record's own
// representation, kept as is so that a record reads back equal to what was written.
struct Date {
    static constexpr double kUnixOfReference = 978307200.0;

    double sinceReference = 0;

    static Date now();
    static Date fromUnix(double unixSeconds) { return {unixSeconds - kUnixOfReference}; }
    double unixSeconds() const { return sinceReference + kUnixOfReference; }

    friend bool operator==(const Date&, const Date&) = default;
};

struct EnrolmentRecord {
    std::string hostID;
    std::optional<std::string> tenantID;
    std::optional<std::string> tenantName;
    std::string hostName;
    Date enrolledAt;
    bool forceAllowed = false;
    std::string pubkey;  // Ed25519 public key, base64url without padding

    // Cleaned for the screens: the host name, and the tenant name or its placeholder.
    std::string hostNameForDisplay() const;
    std::string tenantNameForDisplay() const;

    // Keys "host_id", "tenant_id" and "tenant_name" (omitted when absent), "host_name",
    // "enrolled_at" (a number), "force_allowed", "pubkey".
    void toJSON(JSONOut& out) const;
    static EnrolmentRecord fromJSON(const JSONIn& in, const std::string& path = {});

    friend bool operator==(const EnrolmentRecord&, const EnrolmentRecord&) = default;
};

class EnrolmentState {
  public:
    static EnrolmentState notEnrolled() { return EnrolmentState(); }
    static EnrolmentState enrolled(EnrolmentRecord record) {
        return EnrolmentState(std::move(record));
    }

    bool isEnrolled() const noexcept { return record_.has_value(); }
    // Present when enrolled.
    const std::optional<EnrolmentRecord>& record() const noexcept { return record_; }

    friend bool operator==(const EnrolmentState&, const EnrolmentState&) = default;

  private:
    EnrolmentState() = default;
    explicit EnrolmentState(EnrolmentRecord record) : record_(std::move(record)) {}
    std::optional<EnrolmentRecord> record_;
};

}  // namespace vazodizovo

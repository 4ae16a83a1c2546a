/*
 * Converts an enrolment record to and from its JSON form and provides the sanitized names shown to
 * the person. toJSON and fromJSON use the same keys. The two tenant fields are optional: they are
 * written only when present, and on reading a missing or null key both give no value.
 */
#include "core/identity/enrolment_record.hpp"

#include <chrono>

#include "core/identity/host_identity.hpp"
#include "core/protocol/json_fields.hpp"

namespace vazodizovo {

Date Date::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // The seconds since the Unix epoch are kept as a double, so fractions of a second survive.
    return fromUnix(std::chrono::duration<double>(since).count());
}

std::string EnrolmentRecord::hostNameForDisplay() const {
    return HostIdentity::sanitizedForDisplay(hostName);
}

std::string EnrolmentRecord::tenantNameForDisplay() const {
    if (!tenantName) {
        return "(entreprise non communiquée)";
    }
    return HostIdentity::sanitizedForDisplay(*tenantName);
}

void EnrolmentRecord::toJSON(JSONOut& out) const {
    out = JSONOut::object();
    out["host_id"] = hostID;
    // An absent tenant id or name writes no key, not a JSON null.
    if (tenantID) {
        out["tenant_id"] = *tenantID;
    }
    if (tenantName) {
        out["tenant_name"] = *tenantName;
    }
    out["host_name"] = hostName;
    out["enrolled_at"] = jsonfields::finiteNumber(enrolledAt.sinceReference, "enrolled_at");
    out["force_allowed"] = forceAllowed;
    out["pubkey"] = pubkey;
}

EnrolmentRecord EnrolmentRecord::fromJSON(const JSONIn& in, const std::string& path) {
    jsonfields::ObjectReader reader(in, path);
    auto optionalString = [&reader](std::string_view key) -> std::optional<std::string> {
        const JSONIn* value = reader.find(key);
        // A missing key and an explicit null both read as no value. Any other non-string value
        // goes to readString.
        if (value == nullptr || value->is_null()) {
            return std::nullopt;
        }
        return jsonfields::readString(*value, reader.pathOf(key));
    };
    EnrolmentRecord record;
    record.hostID = reader.string("host_id");
    record.tenantID = optionalString("tenant_id");
    record.tenantName = optionalString("tenant_name");
    record.hostName = reader.string("host_name");
    // The stored number is assigned to sinceReference directly, mirroring toJSON, with no
    // conversion through fromUnix.
    record.enrolledAt.sinceReference = reader.number("enrolled_at");
    record.forceAllowed = reader.boolean("force_allowed");
    record.pubkey = reader.string("pubkey");
    return record;
}

}  // namespace vazodizovo

/*
 * Factories for host errors. Each one pairs a French message with the Case and the data that
 * equality compares: the field name for malformed, and the byte count for nameTooLong.
 */
#include "core/protocol/host_error.hpp"

namespace vazodizovo {

HostError HostError::malformed(std::string field) {
    std::string text = "champ « " + field + " » illisible dans l'attestation du poste";
    return {Case::malformed, std::move(text), std::move(field)};
}

HostError HostError::nameTooLong(std::size_t byteCount) {
    // The count is kept so callers can compare it against maxNameBytes without parsing the
    // message.
    return {Case::nameTooLong,
            "nom de poste trop long : " + std::to_string(byteCount) + " octets, maximum " +
                std::to_string(maxNameBytes),
            {},
            byteCount};
}

HostError HostError::exclusiveHelloFields() {
    return {Case::exclusiveHelloFields,
            "« enrolment_code » et « host » sont mutuellement exclusifs"};
}

}  // namespace vazodizovo

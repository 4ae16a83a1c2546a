#pragma once
#include <cstdint>
#include <string>

#include "core/support/error.hpp"

namespace vazodizovo {

// Host data on the wire: attestation fields, names, and the HELLO mode rule.
class HostError : public Error {
  public:
    enum class Case {
        malformed,
        nameTooLong,
        exclusiveHelloFields,
    };

    static constexpr std::size_t maxNameBytes = 65535;

    static HostError malformed(std::string field);
    static HostError nameTooLong(std::size_t byteCount);
    static HostError exclusiveHelloFields();

    Case kind() const noexcept { return case_; }
    // The field of `malformed`; empty otherwise.
    const std::string& field() const noexcept { return field_; }
    // The byte count of `nameTooLong`; 0 otherwise.
    std::size_t byteCount() const noexcept { return byteCount_; }

    friend bool operator==(const HostError& x, const HostError& y) {
        return x.case_ == y.case_ && x.field_ == y.field_ && x.byteCount_ == y.byteCount_;
    }

  private:
    HostError(Case c, std::string text, std::string field = {}, std::size_t count = 0)
        : Error(std::move(text)), case_(c), field_(std::move(field)), byteCount_(count) {}
    Case case_;
    std::string field_;
    std::size_t byteCount_;
};

}  // namespace vazodizovo

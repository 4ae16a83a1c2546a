/*
 * Declares the H.264 encoder's error type: an Error carrying a description, a Case and one number.
 * It is built only through the static factories because the constructor is private.
 */
#pragma once
#include <cstdint>

#include "core/support/error.hpp"

namespace vazodizovo {

// Failures of the H.264 encoder.
class EncoderError : public Error {
  public:
    enum class Case {
        sessionCreation,
        encodeFailed,
        unsupportedNALLengthSize,
        noFormatDescription,
        avccUnavailable,
    };

    static EncoderError sessionCreation(std::int32_t status);
    static EncoderError encodeFailed(std::int32_t status);
    static EncoderError unsupportedNALLengthSize(int size);
    static EncoderError noFormatDescription();
    static EncoderError avccUnavailable();

    Case kind() const noexcept { return case_; }
    // The status of sessionCreation and encodeFailed, the size of unsupportedNALLengthSize.
    std::int64_t value() const noexcept { return value_; }

    // The description is not compared, so two encodeFailed errors are equal only when their
    // statuses match.
    friend bool operator==(const EncoderError& a, const EncoderError& b) {
        return a.case_ == b.case_ && a.value_ == b.value_;
    }

  private:
    EncoderError(Case c, std::string description, std::int64_t value = 0)
        : Error(std::move(description)), case_(c), value_(value) {}
    Case case_;
    std::int64_t value_;
};

}  // namespace vazodizovo

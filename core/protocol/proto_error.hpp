/*
 * Declares the single error type of the framing and crypto layers. Each failure is a Case with up
 * to two numbers. The constructor is private, so every instance comes from one of the named
 * factories, and those fix which numbers are filled in.
 */
#pragma once
#include <cstdint>

#include "core/support/error.hpp"

namespace vazodizovo {

// Errors of the wire and crypto layers.
class ProtoError : public Error {
  public:
    // Callers branch on kind(), not on the message text.
    enum class Case {
        badType,
        tooLarge,
        replayedSequence,
        shortFrame,
        lengthMismatch,
        aead,
        badKeyLength,
        nonContributoryKey,
    };

    static ProtoError badType(std::uint8_t byte);
    static ProtoError tooLarge(std::uint64_t length);
    static ProtoError replayedSequence(std::uint64_t got, std::uint64_t last);
    static ProtoError shortFrame();
    static ProtoError lengthMismatch();
    static ProtoError aead();
    static ProtoError badKeyLength();
    static ProtoError nonContributoryKey();

    Case kind() const noexcept { return case_; }
    // The case's values: the byte, the length, or (got, last).
    std::uint64_t value() const noexcept { return a_; }
    // Set only by replayedSequence and zero for every other case.
    std::uint64_t last() const noexcept { return b_; }

    // The message text is left out, so equality depends only on the case and its numbers.
    friend bool operator==(const ProtoError& x, const ProtoError& y) {
        return x.case_ == y.case_ && x.a_ == y.a_ && x.b_ == y.b_;
    }

  private:
    // Unused numbers default to zero, which keeps equality well defined for cases without data.
    ProtoError(Case c, std::string text, std::uint64_t a = 0, std::uint64_t b = 0)
        : Error(std::move(text)), case_(c), a_(a), b_(b) {}
    Case case_;
    std::uint64_t a_;
    std::uint64_t b_;
};

}  // namespace vazodizovo

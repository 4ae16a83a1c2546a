#pragma once
#include <string>

#include "core/support/error.hpp"

namespace vazodizovo {

// Why an operator's pointer or key message could not be applied.
class InputError : public Error {
  public:
    enum class Case {
        unknownKeyCode,
        accessibilityDenied,
        eventCreationFailed,
        secureInputActive,
    };

    static InputError unknownKeyCode(std::string code);
    static InputError accessibilityDenied();
    static InputError eventCreationFailed();
    static InputError secureInputActive();

    Case kind() const noexcept { return case_; }
    // The key code string of unknownKeyCode, empty otherwise.
    const std::string& code() const noexcept { return code_; }

    friend bool operator==(const InputError& x, const InputError& y) {
        return x.case_ == y.case_ && x.code_ == y.code_;
    }

  private:
    InputError(Case c, std::string text, std::string code = {})
        : Error(std::move(text)), case_(c), code_(std::move(code)) {}
    Case case_;
    std::string code_;
};

}  // namespace vazodizovo

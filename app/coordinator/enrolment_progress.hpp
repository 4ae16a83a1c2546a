#pragma once
// Where the enrolment ceremony stands, as the enrolment screens show it.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vazodizovo {

struct EnrolmentProgress {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct WaitingForOperator {
        std::string code;
        bool operator==(const WaitingForOperator&) const = default;
    };
    struct ComparingFingerprint {
        std::string words;
        // The person confirmed and the enrolment is being completed: no other answer counts
        // until it ends.
        bool confirming = false;
        bool operator==(const ComparingFingerprint&) const = default;
    };
    struct Done {
        std::string hostName;
        bool forceAllowed = false;
        // What went wrong without undoing the enrolment, for support.
        std::vector<std::string> supportLines = {};
        bool operator==(const Done&) const = default;
    };
    struct Failed {
        std::string message;
        std::string technicalDetail;
        bool operator==(const Failed&) const = default;
    };
    using Step =
        std::variant<Idle, Connecting, WaitingForOperator, ComparingFingerprint, Done, Failed>;

    Step step = Idle{};
    std::optional<std::string> operatorName;

    // Connecting, waiting for the operator or comparing the words.
    bool isRunning() const noexcept {
        return std::holds_alternative<Connecting>(step) ||
               std::holds_alternative<WaitingForOperator>(step) ||
               std::holds_alternative<ComparingFingerprint>(step);
    }
    template <class T>
    const T* as() const noexcept {
        return std::get_if<T>(&step);
    }

    bool operator==(const EnrolmentProgress&) const = default;
};

// A change of the stored enrolment that is being written (the keychain may take its time): the
// screens show the new forced-access choice at once and offer no other change meanwhile.
struct EnrolmentSettingsChange {
    std::optional<bool> forceAllowed;  // the value being stored
    bool withdrawal = false;

    bool inFlight() const noexcept { return forceAllowed.has_value() || withdrawal; }
    bool operator==(const EnrolmentSettingsChange&) const = default;
};

}  // namespace vazodizovo

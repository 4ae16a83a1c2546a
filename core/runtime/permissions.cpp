/*
 * Maps each Requirement to its raw name and settings URL, and forwards every permission question
 * to the shared probe a Permissions object holds. The generic calls isGranted, request and open
 * choose between screen recording and accessibility with a two-way test, so any value other than
 * screenRecording takes the accessibility branch. Nothing is cached: each call reaches the probe
 * anew.
 */
#include "core/runtime/permissions.hpp"

#include <stdexcept>

namespace vazodizovo {

std::string_view Permissions::rawValue(Requirement requirement) noexcept {
    switch (requirement) {
        case Requirement::screenRecording:
            return "screenRecording";
        case Requirement::accessibility:
            return "accessibility";
    }
    // Reached only for a value outside the two enumerators; the empty view then matches neither
    // raw name in requirementFrom.
    return {};
}

std::optional<Permissions::Requirement> Permissions::requirementFrom(
    std::string_view raw) noexcept {
    // A linear search over kAllRequirements, so requirementFrom(rawValue(r)) gives back r for both
    // enumerators.
    for (auto r : kAllRequirements) {
        if (rawValue(r) == raw) {
            return r;
        }
    }
    return std::nullopt;
}

std::string_view Permissions::settingsURL(Requirement requirement) noexcept {
    return requirement == Requirement::screenRecording ? screenRecordingSettingsURL
                                                       : accessibilitySettingsURL;
}

Permissions::Permissions(std::shared_ptr<PermissionProbe> probe) : probe_(std::move(probe)) {
    // Checking here lets every later method dereference probe_ without testing it.
    if (!probe_) {
        throw std::invalid_argument("Permissions needs a probe");
    }
}

Permissions Permissions::system() {
    return Permissions(makeSystemPermissionProbe());
}

Permissions::Status Permissions::status() const {
    return Status{hasScreenRecording(), hasAccessibility()};
}

bool Permissions::hasScreenRecording() const {
    return probe_->hasScreenRecording();
}

bool Permissions::hasAccessibility() const {
    return probe_->hasAccessibility();
}

bool Permissions::requestScreenRecording() const {
    return probe_->requestScreenRecording();
}

bool Permissions::requestAccessibility(bool prompt) const {
    return probe_->requestAccessibility(prompt);
}

bool Permissions::openScreenRecordingSettings() const {
    return open(Requirement::screenRecording);
}

bool Permissions::openAccessibilitySettings() const {
    return open(Requirement::accessibility);
}

bool Permissions::isGranted(Requirement requirement) const {
    return requirement == Requirement::screenRecording ? hasScreenRecording() : hasAccessibility();
}

bool Permissions::request(Requirement requirement) const {
    return requirement == Requirement::screenRecording ? requestScreenRecording()
                                                       : requestAccessibility(true);
}

bool Permissions::open(Requirement requirement) const {
    return probe_->openURL(settingsURL(requirement));
}

}  // namespace vazodizovo

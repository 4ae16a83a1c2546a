/*
 * Answers permission queries from flags that tests set, all under one mutex, and records prompts
 * and opened URLs. A request prompts only when the permission is missing. It counts the prompt and
 * grants or refuses according to promptGrants_, so a request after a refusal prompts again.
 * Accessibility prompts only when asked to; otherwise it just reports the current state.
 */
#include "tests/support/fake_permission_probe.hpp"

namespace vazodizovo {

void FakePermissionProbe::setScreenRecording(bool granted) {
    std::lock_guard lock(mutex_);
    screenRecording_ = granted;
}

void FakePermissionProbe::setAccessibility(bool granted) {
    std::lock_guard lock(mutex_);
    accessibility_ = granted;
}

void FakePermissionProbe::setPromptGrants(bool grants) {
    std::lock_guard lock(mutex_);
    promptGrants_ = grants;
}

void FakePermissionProbe::setCanOpenURLs(bool canOpen) {
    std::lock_guard lock(mutex_);
    canOpen_ = canOpen;
}

int FakePermissionProbe::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

std::vector<std::string> FakePermissionProbe::openedURLs() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

bool FakePermissionProbe::hasScreenRecording() {
    std::lock_guard lock(mutex_);
    return screenRecording_;
}

bool FakePermissionProbe::hasAccessibility() {
    std::lock_guard lock(mutex_);
    return accessibility_;
}

bool FakePermissionProbe::requestScreenRecording() {
    std::lock_guard lock(mutex_);
    // Once granted, later requests neither prompt nor count.
    if (!screenRecording_) {
        ++prompts_;
        screenRecording_ = promptGrants_;
    }
    return screenRecording_;
}

bool FakePermissionProbe::requestAccessibility(bool prompt) {
    std::lock_guard lock(mutex_);
    // With prompt false, this only reports the current state, as hasAccessibility() would.
    if (prompt && !accessibility_) {
        ++prompts_;
        accessibility_ = promptGrants_;
    }
    return accessibility_;
}

bool FakePermissionProbe::openURL(std::string_view url) {
    std::lock_guard lock(mutex_);
    // Refused URLs are not recorded, so openedURLs() lists only the accepted ones.
    if (!canOpen_) {
        return false;
    }
    opened_.emplace_back(url);
    return true;
}

}  // namespace vazodizovo

/*
 * Stands in for the platform's input layer: post() appends each event to a list the test reads or
 * takes, setSharing() and restoreSettings() are logged, and the permission, secure-input and
 * refusal answers come from setters. One mutex guards every field, so the code under test and the
 * test may call from different threads.
 */
#include "tests/support/recording_poster.hpp"

#include <utility>

namespace vazodizovo::test {

bool RecordingPoster::canCreate(const InputEvent& event) {
    std::function<bool(const InputEvent&)> refuse;
    {
        std::lock_guard guard(lock_);
        refuse = refuse_;
    }
    // With no refusal predicate every event can be created; the predicate runs outside the lock,
    // so it may call back into this poster.
    return !refuse || !refuse(event);
}

void RecordingPoster::post(const InputEvent& event) {
    std::lock_guard guard(lock_);
    posted_.push_back(event);
}

bool RecordingPoster::isAccessibilityGranted() {
    std::lock_guard guard(lock_);
    return granted_;
}

bool RecordingPoster::isSecureInput() {
    std::lock_guard guard(lock_);
    return secure_;
}

void RecordingPoster::restoreSettings() {
    std::lock_guard guard(lock_);
    ++restores_;
}

void RecordingPoster::setSharing(bool sharing) {
    std::lock_guard guard(lock_);
    sharingChanges_.push_back(sharing);
}

std::vector<bool> RecordingPoster::sharingChanges() const {
    std::lock_guard guard(lock_);
    return sharingChanges_;
}

void RecordingPoster::setAccessibilityGranted(bool granted) {
    std::lock_guard guard(lock_);
    granted_ = granted;
}

void RecordingPoster::setSecureInput(bool secure) {
    std::lock_guard guard(lock_);
    secure_ = secure;
}

void RecordingPoster::setRefuse(std::function<bool(const InputEvent&)> refuse) {
    std::lock_guard guard(lock_);
    refuse_ = std::move(refuse);
}

std::vector<InputEvent> RecordingPoster::posted() const {
    std::lock_guard guard(lock_);
    return posted_;
}

std::vector<InputEvent> RecordingPoster::takePosted() {
    std::lock_guard guard(lock_);
    // Leaves the list empty, so the next takePosted() returns only events posted after this call.
    return std::exchange(posted_, {});
}

int RecordingPoster::restoreCount() const {
    std::lock_guard guard(lock_);
    return restores_;
}

}  // namespace vazodizovo::test

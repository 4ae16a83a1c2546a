/*
 * Holds an in-memory clipboard snapshot behind a mutex and exposes it through the clipboard
 * interface, while tests change it as another program would. Text is stored as a single
 * UTF8_STRING item, and readString returns the data of the first item with that target. Only the
 * interface calls count reads and writes, so the counters show just what the code under test did.
 */
#include "tests/support/fake_clipboard.hpp"

namespace vazodizovo::test {

std::optional<std::string> FakeClipboard::readString() {
    std::lock_guard guard(lock_);
    ++reads_;
    for (const auto& item : content_.items) {
        if (item.target == "UTF8_STRING") {
            return item.data;
        }
    }
    return std::nullopt;
}

void FakeClipboard::writeString(const std::string& text) {
    std::lock_guard guard(lock_);
    ++writes_;
    // Replaces every item, so any non-text content is dropped.
    content_.items = {{"UTF8_STRING", "UTF8_STRING", 8, text}};
}

std::optional<ClipboardSnapshot> FakeClipboard::takeSnapshot() {
    std::lock_guard guard(lock_);
    ++reads_;
    // A refused snapshot still counts as a read.
    if (!snapshots_) {
        return std::nullopt;
    }
    return content_;
}

void FakeClipboard::restoreSnapshot(const ClipboardSnapshot& snapshot) {
    std::lock_guard guard(lock_);
    ++writes_;
    content_ = snapshot;
}

void FakeClipboard::setText(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    content_.items.clear();
    // With nullopt the clipboard is left empty, and readString then returns nullopt.
    if (text) {
        content_.items.push_back({"UTF8_STRING", "UTF8_STRING", 8, *text});
    }
}

void FakeClipboard::setContent(ClipboardSnapshot content) {
    std::lock_guard guard(lock_);
    content_ = std::move(content);
}

void FakeClipboard::setSnapshots(bool supported) {
    std::lock_guard guard(lock_);
    snapshots_ = supported;
}

ClipboardSnapshot FakeClipboard::content() const {
    std::lock_guard guard(lock_);
    return content_;
}

int FakeClipboard::reads() const {
    std::lock_guard guard(lock_);
    return reads_;
}

int FakeClipboard::writes() const {
    std::lock_guard guard(lock_);
    return writes_;
}

}  // namespace vazodizovo::test

#include "core/input/clipboard_guard.hpp"

#include <utility>

namespace vazodizovo {

ClipboardGuard::ClipboardGuard(std::shared_ptr<ClipboardAccess> board) : board_(std::move(board)) {}

bool ClipboardGuard::write(const std::string& text) {
    if (text.size() > maxBytes) {
        return false;
    }
    bool mustSave;
    {
        std::lock_guard guard(lock_);
        mustSave = !saved_;
        if (!mustSave) {
            lastWritten_ = text;
        }
    }
    if (mustSave) {
        // Read outside the lock (another client's answer can take its time); the first save
        // of the cycle wins if two writes ever race.
        Saved previous{board_->readString(), board_->takeSnapshot()};
        std::lock_guard guard(lock_);
        if (!saved_) {
            saved_ = std::move(previous);
        }
        lastWritten_ = text;
    }
    board_->writeString(text);
    return true;
}

bool ClipboardGuard::restore() {
    std::optional<Saved> saved;
    std::optional<std::string> lastWritten;
    {
        std::lock_guard guard(lock_);
        saved = std::exchange(saved_, std::nullopt);
        lastWritten = std::exchange(lastWritten_, std::nullopt);
    }
    if (!saved) {
        return false;
    }
    if (board_->readString() != lastWritten) {
        return false;  // the person copied something since: theirs stays
    }
    // Non-text content (an image, a file list) comes back whole when it could be saved; the
    // empty text stands in only when nothing could.
    if (saved->snapshot && !saved->snapshot->items.empty()) {
        board_->restoreSnapshot(*saved->snapshot);
    } else {
        board_->writeString(saved->text.value_or(""));
    }
    return true;
}

}  // namespace vazodizovo

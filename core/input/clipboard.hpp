#pragma once
// The clipboard as the guard sees it, and the platform's clipboard behind it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vazodizovo {

// One representation of the clipboard's content: a target name ("UTF8_STRING", "image/png"),
// the type and format the owner answered with, and the bytes.
struct ClipboardItem {
    std::string target;
    std::string type;
    std::uint8_t format = 8;
    std::string data;
    friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

// Everything the clipboard offered at one moment; empty when nobody owned it.
struct ClipboardSnapshot {
    std::vector<ClipboardItem> items;
    friend bool operator==(const ClipboardSnapshot&, const ClipboardSnapshot&) = default;
};

class ClipboardAccess {
  public:
    virtual ~ClipboardAccess() = default;
    // The current plain text, or nothing when the clipboard holds no text (or its owner does
    // not answer in time).
    virtual std::optional<std::string> readString() = 0;
    // Replaces the whole content by the text.
    virtual void writeString(const std::string& text) = 0;
    // The whole content, so that a non-text content can be put back; nothing when no
    // snapshot could be taken.
    virtual std::optional<ClipboardSnapshot> takeSnapshot() { return std::nullopt; }
    // Replaces the whole content by a snapshot taken earlier.
    virtual void restoreSnapshot(const ClipboardSnapshot& snapshot) {}
};

struct ClipboardOptions {
    std::string display;  // X11 only; empty: $DISPLAY
    // Longest wait for another client's answer to one request.
    std::chrono::milliseconds readTimeout{2000};
    // Bounds of a whole snapshot, in time and in bytes.
    std::chrono::milliseconds snapshotTimeout{5000};
    std::size_t snapshotLimit = 32u << 20;
    // Longest wait for the clipboard manager at shutdown.
    std::chrono::milliseconds handoffTimeout{2000};
};

// The clipboard of the platform backend this process runs (core/support/platform_backend.hpp).
// Without a usable clipboard it holds nothing and writes go nowhere. Destruction hands what it
// still owns to whatever keeps the clipboard once its owner is gone.
std::shared_ptr<ClipboardAccess> makeSystemClipboard(ClipboardOptions options = {});

}  // namespace vazodizovo

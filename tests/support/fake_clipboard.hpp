#pragma once
// A clipboard in memory: text, or a snapshot of arbitrary items, with counters.
#include <mutex>
#include <optional>
#include <string>

#include "core/input/clipboard.hpp"

namespace vazodizovo::test {

class FakeClipboard : public ClipboardAccess {
  public:
    std::optional<std::string> readString() override;
    void writeString(const std::string& text) override;
    std::optional<ClipboardSnapshot> takeSnapshot() override;
    void restoreSnapshot(const ClipboardSnapshot& snapshot) override;

    // What another program does: put text or other content there.
    void setText(std::optional<std::string> text);
    void setContent(ClipboardSnapshot content);
    // Snapshots are refused (a platform that cannot take them).
    void setSnapshots(bool supported);

    ClipboardSnapshot content() const;
    int reads() const;
    int writes() const;

  private:
    mutable std::mutex lock_;
    ClipboardSnapshot content_;
    bool snapshots_ = true;
    int reads_ = 0;
    int writes_ = 0;
};

}  // namespace vazodizovo::test

#pragma once
// Applies the operator's text to the person's clipboard and gives the previous content back
// at the end, unless the person copied something else in the meantime.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/input/clipboard.hpp"

namespace vazodizovo {

class ClipboardGuard {
  public:
    static constexpr std::size_t maxBytes = 262144;  // UTF-8 bytes

    explicit ClipboardGuard(std::shared_ptr<ClipboardAccess> board);

    // False when the text is over maxBytes; nothing is read, saved or written then.
    bool write(const std::string& text);
    // True when the content from before the first write of this cycle was put back.
    bool restore();

  private:
    struct Saved {
        std::optional<std::string> text;
        std::optional<ClipboardSnapshot> snapshot;
    };

    const std::shared_ptr<ClipboardAccess> board_;
    std::mutex lock_;
    std::optional<Saved> saved_;
    std::optional<std::string> lastWritten_;
};

}  // namespace vazodizovo

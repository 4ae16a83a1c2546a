#pragma once
// The keys an event poster holds down, and how a key press's flags become exactly its
// modifiers on a platform that only knows pressed keys: a modifier the press names but nobody
// holds is pressed around it, and one an earlier key left held but the press leaves out is
// released around it (and pressed again after). A release types nothing and is left alone
// (extra modifier taps around it could trigger shortcuts), as is a modifier key's own event.
// Key codes are the platform's (X key codes, evdev codes); 0 is no key.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "core/input/key_map.hpp"

namespace vazodizovo {

// One modifier flag and the keys that give it, left and right.
struct ModifierKeyCodes {
    std::uint64_t flag;
    std::uint16_t left;
    std::uint16_t right;
};
using ModifierLayout = std::array<ModifierKeyCodes, 4>;

// The modifier keys of a keyboard, from its code for each virtual key (0: none).
template <class CodeOf>
ModifierLayout modifierLayout(CodeOf codeOf) {
    auto code = [&](std::uint16_t virtualKey) {
        return static_cast<std::uint16_t>(codeOf(virtualKey));
    };
    return {{{KeyFlags::shift, code(56), code(60)},
             {KeyFlags::control, code(59), code(62)},
             {KeyFlags::alternate, code(58), code(61)},
             {KeyFlags::command, code(55), code(54)}}};
}

// Safe from any thread: posters are called from several.
class HeldKeys {
  public:
    // The modifiers to press and to release around one key event.
    struct Around {
        std::vector<std::uint16_t> added;
        std::vector<std::uint16_t> lifted;
    };
    Around around(std::uint16_t code, bool down, std::uint64_t flags,
                  const ModifierLayout& modifiers) const;

    // Posts the event with its modifiers around it, in order, through `post(code, down)`.
    static void post(const Around& around, std::uint16_t code, bool down,
                     const std::function<void(std::uint16_t, bool)>& post);

    // After the event went out: records the key, and returns the lifted modifiers that were
    // let go meanwhile (a release of everything crossing this event on another thread): they
    // were pressed again after the event and must be released once more.
    std::vector<std::uint16_t> settle(std::uint16_t code, bool down,
                                      const std::vector<std::uint16_t>& lifted);

    // Everything still held, forgotten.
    std::set<std::uint16_t> takeAll();

  private:
    mutable std::mutex mutex_;
    std::set<std::uint16_t> pressed_;
};

}  // namespace vazodizovo

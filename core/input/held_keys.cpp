#include "core/input/held_keys.hpp"

namespace vazodizovo {

HeldKeys::Around HeldKeys::around(std::uint16_t code, bool down, std::uint64_t flags,
                                  const ModifierLayout& modifiers) const {
    Around result;
    if (!down) {
        return result;
    }
    std::lock_guard lock(mutex_);
    for (const auto& m : modifiers) {
        if ((m.left != 0 && code == m.left) || (m.right != 0 && code == m.right)) {
            continue;
        }
        const bool heldLeft = m.left != 0 && pressed_.count(m.left) != 0;
        const bool heldRight = m.right != 0 && pressed_.count(m.right) != 0;
        if ((flags & m.flag) != 0) {
            if (!heldLeft && !heldRight && m.left != 0) {
                result.added.push_back(m.left);
            }
        } else {
            if (heldLeft) {
                result.lifted.push_back(m.left);
            }
            if (heldRight) {
                result.lifted.push_back(m.right);
            }
        }
    }
    return result;
}

void HeldKeys::post(const Around& around, std::uint16_t code, bool down,
                    const std::function<void(std::uint16_t, bool)>& post) {
    for (auto k : around.lifted) {
        post(k, false);
    }
    for (auto k : around.added) {
        post(k, true);
    }
    post(code, down);
    for (auto it = around.added.rbegin(); it != around.added.rend(); ++it) {
        post(*it, false);
    }
    for (auto it = around.lifted.rbegin(); it != around.lifted.rend(); ++it) {
        post(*it, true);
    }
}

std::vector<std::uint16_t> HeldKeys::settle(std::uint16_t code, bool down,
                                            const std::vector<std::uint16_t>& lifted) {
    std::vector<std::uint16_t> letGo;
    std::lock_guard lock(mutex_);
    if (down) {
        pressed_.insert(code);
    } else {
        pressed_.erase(code);
    }
    for (auto k : lifted) {
        if (pressed_.count(k) == 0) {
            letGo.push_back(k);
        }
    }
    return letGo;
}

std::set<std::uint16_t> HeldKeys::takeAll() {
    std::set<std::uint16_t> taken;
    std::lock_guard lock(mutex_);
    taken.swap(pressed_);
    return taken;
}

}  // namespace vazodizovo

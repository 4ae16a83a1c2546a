/*
 * Maps key code names to the program's virtual key numbers through one constant table, and turns a
 * modifiers mask into platform event flags. On the first lookup the table is indexed once into a
 * hash map. keyCode reads that map, while entries hands out the raw table in its written order.
 */
#include "core/input/key_map.hpp"

#include <string>
#include <unordered_map>

namespace vazodizovo {
namespace {

// The table is grouped by kind of key, not sorted by number. Numbers are not unique: Insert and
// Help share one, and so do NumpadClear and NumLock. So a number cannot be turned back into a
// single code. The codes themselves are all distinct.
constexpr KeyMap::Entry kEntries[] = {
    // Letters
    {"KeyA", 0},
    {"KeyS", 1},
    {"KeyD", 2},
    {"KeyF", 3},
    {"KeyH", 4},
    {"KeyG", 5},
    {"KeyZ", 6},
    {"KeyX", 7},
    {"KeyC", 8},
    {"KeyV", 9},
    {"KeyB", 11},
    {"KeyQ", 12},
    {"KeyW", 13},
    {"KeyE", 14},
    {"KeyR", 15},
    {"KeyY", 16},
    {"KeyT", 17},
    {"KeyO", 31},
    {"KeyU", 32},
    {"KeyI", 34},
    {"KeyP", 35},
    {"KeyL", 37},
    {"KeyJ", 38},
    {"KeyK", 40},
    {"KeyN", 45},
    {"KeyM", 46},
    // Digits
    {"Digit1", 18},
    {"Digit2", 19},
    {"Digit3", 20},
    {"Digit4", 21},
    {"Digit6", 22},
    {"Digit5", 23},
    {"Digit9", 25},
    {"Digit7", 26},
    {"Digit8", 28},
    {"Digit0", 29},
    // Punctuation
    {"Equal", 24},
    {"Minus", 27},
    {"BracketRight", 30},
    {"BracketLeft", 33},
    {"Quote", 39},
    {"Semicolon", 41},
    {"Backslash", 42},
    {"Comma", 43},
    {"Slash", 44},
    {"Period", 47},
    {"Backquote", 50},
    {"IntlBackslash", 10},
    {"IntlRo", 94},
    {"IntlYen", 93},
    // Editing and navigation
    {"Enter", 36},
    {"Tab", 48},
    {"Space", 49},
    {"Backspace", 51},
    {"Escape", 53},
    {"Delete", 117},
    {"Insert", 114},
    {"Help", 114},
    {"Home", 115},
    {"End", 119},
    {"PageUp", 116},
    {"PageDown", 121},
    {"ArrowLeft", 123},
    {"ArrowRight", 124},
    {"ArrowDown", 125},
    {"ArrowUp", 126},
    // Modifier keys
    {"ShiftLeft", 56},
    {"ShiftRight", 60},
    {"ControlLeft", 59},
    {"ControlRight", 62},
    {"AltLeft", 58},
    {"AltRight", 61},
    {"MetaLeft", 55},
    {"MetaRight", 54},
    {"CapsLock", 57},
    {"Fn", 63},
    // Function keys
    {"F1", 122},
    {"F2", 120},
    {"F3", 99},
    {"F4", 118},
    {"F5", 96},
    {"F6", 97},
    {"F7", 98},
    {"F8", 100},
    {"F9", 101},
    {"F10", 109},
    {"F11", 103},
    {"F12", 111},
    {"F13", 105},
    {"F14", 107},
    {"F15", 113},
    {"F16", 106},
    {"F17", 64},
    {"F18", 79},
    {"F19", 80},
    {"F20", 90},
    // Numeric keypad
    {"Numpad0", 82},
    {"Numpad1", 83},
    {"Numpad2", 84},
    {"Numpad3", 85},
    {"Numpad4", 86},
    {"Numpad5", 87},
    {"Numpad6", 88},
    {"Numpad7", 89},
    {"Numpad8", 91},
    {"Numpad9", 92},
    {"NumpadDecimal", 65},
    {"NumpadMultiply", 67},
    {"NumpadAdd", 69},
    {"NumpadClear", 71},
    {"NumLock", 71},
    {"NumpadDivide", 75},
    {"NumpadEnter", 76},
    {"NumpadSubtract", 78},
    {"NumpadEqual", 81},
    // Media
    {"AudioVolumeUp", 72},
    {"AudioVolumeDown", 73},
    {"AudioVolumeMute", 74},
};

// A function-local static is built on the first call only, and the language makes that first build
// safe when several threads call at once. Every later call returns the same map.
const std::unordered_map<std::string_view, std::uint16_t>& table() {
    // Built once, on first use.
    static const auto map = [] {
        std::unordered_map<std::string_view, std::uint16_t> m;
        for (const auto& e : kEntries) {
            // The string_view keys point at the string literals in kEntries, which last for the
            // whole program. If a code were listed twice, emplace would keep its first number.
            m.emplace(e.code, e.virtualKey);
        }
        return m;
    }();
    return map;
}

}  // namespace

// The match is exact and hashed: "KeyA" gives 0, while "keya" or an empty string gives nullopt.
std::optional<std::uint16_t> KeyMap::keyCode(std::string_view code) {
    const auto& map = table();
    if (auto it = map.find(code); it != map.end()) {
        return it->second;
    }
    return std::nullopt;
}

// The span covers the whole constant array, so callers see every entry, duplicated numbers
// included.
std::span<const KeyMap::Entry> KeyMap::entries() {
    return kEntries;
}

// Each known bit adds one flag and the other four bits are dropped. For example, mods 5 (bits 1
// and 4) gives shift | alternate = 0xA0000, and mods 0 or 16 gives 0.
std::uint64_t KeyFlags::fromModifiers(std::uint8_t mods) {
    std::uint64_t flags = 0;
    if (mods & 1) {
        flags |= shift;
    }
    if (mods & 2) {
        flags |= control;
    }
    if (mods & 4) {
        flags |= alternate;
    }
    if (mods & 8) {
        flags |= command;
    }
    return flags;
}

}  // namespace vazodizovo

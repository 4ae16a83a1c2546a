/*
 * Checks the static key table: its size, that every name is unique and found again by keyCode,
 * that lookup accepts exact names only, and how modifier bits become event flags.
 */
#include "core/input/key_map.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vazodizovo {
namespace {

TEST(KeyMap, HoldsTheWholeTable) {
    auto entries = KeyMap::entries();
    // The count is pinned, so adding or removing a table row means changing this number.
    EXPECT_EQ(entries.size(), 118u);
    std::set<std::string_view> names;
    for (const auto& e : entries) {
        EXPECT_TRUE(names.insert(e.code).second) << "duplicate " << e.code;
        // Names are unique, but virtual keys need not be: Insert and Help both give 114.
        EXPECT_EQ(KeyMap::keyCode(e.code), e.virtualKey) << e.code;
    }
}

TEST(KeyMap, LooksUpExactNamesOnly) {
    struct Case {
        const char* code;
        std::optional<std::uint16_t> expected;
    };
    // The rows that give nullopt cover other case forms, a trailing space, prefixes of real names,
    // a name past the table (F21) and a non-ASCII byte string.
    const Case cases[] = {
        {"KeyA", 0},
        {"KeyB", 11},
        {"Digit5", 23},
        {"Digit6", 22},
        {"IntlBackslash", 10},
        {"IntlYen", 93},
        {"Enter", 36},
        {"Backspace", 51},
        {"Delete", 117},
        {"Insert", 114},
        {"Help", 114},
        {"NumLock", 71},
        {"NumpadClear", 71},
        {"MetaLeft", 55},
        {"MetaRight", 54},
        {"Fn", 63},
        {"F17", 64},
        {"F20", 90},
        {"NumpadEqual", 81},
        {"AudioVolumeMute", 74},
        {"keya", std::nullopt},
        {"KEYA", std::nullopt},
        {"Keya", std::nullopt},
        {"enter", std::nullopt},
        {"F21", std::nullopt},
        {"", std::nullopt},
        {"KeyA ", std::nullopt},
        {"Key", std::nullopt},
        {"Numpad", std::nullopt},
        {"\xEF\xBF\xBD", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyMap::keyCode(c.code), c.expected) << c.code;
    }
    // A name with an embedded NUL is not its prefix.
    EXPECT_EQ(KeyMap::keyCode(std::string_view("KeyA\0", 5)), std::nullopt);
}

TEST(KeyFlags, ModifierBitsBecomeFlags) {
    struct Case {
        std::uint8_t mods;
        std::uint64_t flags;
    };
    // Bits 1, 2, 4 and 8 map to 0x20000, 0x40000, 0x80000 and 0x100000. For 0xF9, only 1 and 8
    // count, giving 0x120000.
    const Case cases[] = {
        {0, 0},           {1, 0x20000},     {2, 0x40000}, {4, 0x80000},
        {8, 0x100000},    {0x0F, 0x1E0000}, {0xF0, 0},  // other bits ignored
        {0xF9, 0x120000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyFlags::fromModifiers(c.mods), c.flags) << int(c.mods);
    }
}

}  // namespace
}  // namespace vazodizovo

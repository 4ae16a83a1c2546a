/*
 * Draws 64 UUIDs and checks that each has version nibble 4, variant bits 10, a '4' at index 14 of
 * its text, and text that parses back to the same value, and that all 64 differ.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/crypto/random.hpp"

namespace vazodizovo {
namespace {

TEST(RandomUuid, IsVersionFourAndRoundTrips) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        Uuid u = randomUuid();
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] >> 6, 2);
        std::string text = u.text();
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(Uuid::parse(text), u);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vazodizovo

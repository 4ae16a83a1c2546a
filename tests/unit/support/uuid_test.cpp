/*
 * Checks Uuid::parse, which accepts only the hyphenated 8-4-4-4-12 hex form in either letter case.
 * It stores the sixteen bytes in the order the text writes them, and text() gives the form back in
 * lower case.
 */
#include "core/support/uuid.hpp"

#include <gtest/gtest.h>

namespace vazodizovo {
namespace {

// The sixteen bytes expected from the sample UUID text used below.
constexpr std::array<std::uint8_t, 16> kSample = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                                  0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};

TEST(Uuid, ParsesEitherCaseInTextualOrder) {
    for (std::string_view text :
         {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000",
          "123e4567-E89b-12D3-a456-426614174000"}) {
        auto u = Uuid::parse(text);
        ASSERT_TRUE(u) << text;
        EXPECT_EQ(u->bytes, kSample);
        // Upper- and mixed-case input still prints back in lower case.
        EXPECT_EQ(u->text(), "123e4567-e89b-12d3-a456-426614174000");
    }
}

TEST(Uuid, RefusesAnythingButTheCanonicalShape) {
    // Each row departs from the canonical shape in one way, and parse must return nullopt rather
    // than a partly filled value.
    const std::string_view refused[] = {
        "",
        "123e4567e89b12d3a456426614174000",        // no hyphens
        "{123e4567-e89b-12d3-a456-426614174000}",  // braces
        "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
        " 123e4567-e89b-12d3-a456-426614174000",  // leading space
        "123e4567-e89b-12d3-a456-42661417400",    // one digit short
        "123e4567-e89b-12d3-a456-4266141740000",  // one digit more
        "123e4567-e89b-12d3-a4564-26614174000",   // hyphen moved
        "123e4567-e89b-12d3-a456-42661417400g",   // not hex
        "123e4567+e89b-12d3-a456-426614174000",
    };
    for (auto text : refused) {
        EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace vazodizovo

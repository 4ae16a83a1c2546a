/*
 * Checks the word rendering of a 6-byte fingerprint: the embedded word list must equal the data
 * file byte for byte and hash to the recorded digest, then fixed inputs must give fixed indexes
 * and words. Each 48-bit input yields four 11-bit indexes taken from the most significant bits
 * down, and each index picks one of the 2048 words, so the last 4 bits never matter. text() joins
 * the four words with FingerprintWords::separator, and split() turns such a phrase back into the
 * words.
 */
#include "core/crypto/fingerprint_words.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/crypto/sha256.hpp"
#include "test_hex.hpp"

namespace vazodizovo {

namespace detail {
// The list text compiled into the library, declared here so the test can hash it and compare it
// with the data file.
extern const std::string_view kFingerprintWordList;
}

namespace {

using testing::hex;

// Turns hex text into the 6-byte input; bytes that hex() does not supply stay zero.
std::array<std::uint8_t, 6> raw(std::string_view text) {
    Bytes b = hex(text);
    std::array<std::uint8_t, 6> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

TEST(FingerprintWords, EmbeddedListIsTheShippedFile) {
    // The checksum of data/fingerprint-words-fr.txt as published with the list.
    const auto digest = sha256(asBytes(detail::kFingerprintWordList));
    EXPECT_EQ(Bytes(digest.begin(), digest.end()),
              hex("cf8db448ad5ca0b68c3c8f88b51458f20362a5939fef236fac64a303f1485e87"));
    // The file is read in binary mode so its line endings are compared as stored.
    std::ifstream file(OVANE_SOURCE_DIR "/data/fingerprint-words-fr.txt", std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), detail::kFingerprintWordList);

    const auto& words = FingerprintWords::words();
    // 2048 words is 2^11, so every 11-bit index selects a word.
    ASSERT_EQ(words.size(), 2048u);
    EXPECT_EQ(std::vector<std::string_view>(words.begin(), words.begin() + 4),
              (std::vector<std::string_view>{"abaisser", "abandon", "abdiquer", "abeille"}));
    EXPECT_EQ(std::vector<std::string_view>(words.end() - 4, words.end()),
              (std::vector<std::string_view>{"zebre", "zenith", "zeste", "zoologie"}));
}

TEST(FingerprintWords, PublishedVectors) {
    struct Case {
        std::string_view raw;
        std::array<std::size_t, 4> indexes;
        std::vector<std::string> words;
    };
    // Worked case: 0123456789AB starts with bits 00000001 00100011 01000101, so the first index is
    // 00000001001 = 9 and the next 11 bits are 00011010001 = 209. In 002000000000 only bit 10 from
    // the top is set, which is the lowest bit of the first index, giving 1. FFFFFFFFFFF0 gives the
    // same indexes as FFFFFFFFFFFF because only the 4 ignored bits differ.
    const Case cases[] = {
        {"000000000000", {0, 0, 0, 0}, {"abaisser", "abaisser", "abaisser", "abaisser"}},
        {"FFFFFFFFFFFF",
         {2047, 2047, 2047, 2047},
         {"zoologie", "zoologie", "zoologie", "zoologie"}},
        {"FFFFFFFFFFF0",
         {2047, 2047, 2047, 2047},
         {"zoologie", "zoologie", "zoologie", "zoologie"}},
        {"002000000000", {1, 0, 0, 0}, {"abandon", "abaisser", "abaisser", "abaisser"}},
        {"0123456789AB", {9, 209, 719, 154}, {"abreuver", "barrage", "espece", "associer"}},
        {"DEADBEEFCAFE", {1781, 879, 1503, 1199}, {"soldat", "frotter", "plomb", "marathon"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FingerprintWords::indexes(raw(c.raw)), c.indexes) << c.raw;
        EXPECT_EQ(FingerprintWords::render(raw(c.raw)), c.words) << c.raw;
    }
}

TEST(FingerprintWords, PhraseHasThreeSeparatorsAndNoOuterSpace) {
    std::string phrase = FingerprintWords::text(raw("DEADBEEFCAFE"));
    EXPECT_EQ(phrase, "soldat \xC2\xB7 frotter \xC2\xB7 plomb \xC2\xB7 marathon");
    std::size_t separators = 0;
    // The separator includes its surrounding spaces, so four words give exactly three matches and
    // the phrase neither starts nor ends with a space.
    for (std::size_t at = phrase.find(FingerprintWords::separator); at != std::string::npos;
         at = phrase.find(FingerprintWords::separator, at + 1)) {
        ++separators;
    }
    EXPECT_EQ(separators, 3u);
    EXPECT_NE(phrase.front(), ' ');
    EXPECT_NE(phrase.back(), ' ');
    EXPECT_EQ(FingerprintWords::separator.size(), 4u);
}

TEST(FingerprintWords, SplitGivesBackTheRenderedWords) {
    for (const char* hex : {"000000000000", "FFFFFFFFFFFF", "0123456789AB", "DEADBEEFCAFE"}) {
        const auto words = FingerprintWords::render(raw(hex));
        EXPECT_EQ(FingerprintWords::split(FingerprintWords::text(raw(hex))), words) << hex;
    }
    // An empty phrase splits into no words at all.
    EXPECT_TRUE(FingerprintWords::split("").empty());
}

}  // namespace
}  // namespace vazodizovo

/*
 * Checks the helpers in text. They cover UTF-8 validation, repair, decoding and counting; Latin-1
 * conversion; Unicode character classes and trimming; cleaning names for display; percent
 * encoding; and ASCII helpers. Most tests are tables whose rows carry a name, which is streamed or
 * traced so a failure names its row.
 */
#include "core/support/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vazodizovo {
namespace {

using namespace std::string_view_literals;

TEST(Text, RepairReplacesEachMaximalIllFormedSubsequence) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
        std::size_t scalars;
    };
    // A truncated but well-started sequence such as \xE2\x82 counts as one ill-formed piece and
    // gives one U+FFFD. Bytes that can never start or continue a valid sequence, as in the
    // overlong, surrogate and above-range rows, give one each, and the scalar count counts every
    // U+FFFD.
    const Case cases[] = {
        {"valid mixed", "aé€𝄞", "aé€𝄞", 4},
        {"empty", "", "", 0},
        {"stray continuation", "a\x80z", "a\uFFFDz", 3},
        {"overlong two-byte", "\xC0\x80", "\uFFFD\uFFFD", 2},
        {"overlong three-byte", "\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD", 3},
        {"encoded surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", 4},
        {"truncated at end", "A\xE2\x82", "A\uFFFD", 2},
        {"truncated then ASCII",
         "\xE2\x82"
         "A",
         "\uFFFD"
         "A",
         2},
        {"truncated four-byte", "\xF0\x9F\x98", "\uFFFD", 1},
        {"invalid lead bytes", "\xFE\xFF", "\uFFFD\uFFFD", 2},
        {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3), 3},
    };
    // Four views must agree for each row: repair, validity (valid exactly when repair changes
    // nothing), the scalar count, and a decode-then-encode round trip.
    for (const auto& c : cases) {
        EXPECT_EQ(text::repairUTF8(c.in), c.out) << c.name;
        EXPECT_EQ(text::isValidUTF8(c.in), c.in == c.out) << c.name;
        EXPECT_EQ(text::scalarCount(c.in), c.scalars) << c.name;
        EXPECT_EQ(text::encodeUTF8(text::decodeUTF8(c.in)), c.out) << c.name;
    }
    // Decoding does no normalisation: e plus a combining acute stays two scalars.
    EXPECT_EQ(text::decodeUTF8("e\xCC\x81"), (std::u32string{U'e', 0x301}));
    // Encoding turns a surrogate (0xD800) and a value past 0x10FFFF into U+FFFD each.
    EXPECT_EQ(text::encodeUTF8(std::u32string{0xD800, 0x110000, U'x'}), "\uFFFD\uFFFDx");
}

TEST(Text, Latin1BothWays) {
    struct Case {
        const char* name;
        std::string utf8;
        std::string latin1;
    };
    // Each character with no Latin-1 form becomes a single '?', even a four-byte one, and so does
    // an ill-formed tail.
    const Case cases[] = {
        {"ASCII", "abc", "abc"},
        {"accented", "d\xC3\xA9j\xC3\xA0", "d\xE9j\xE0"},
        {"outside Latin-1", "5 \xE2\x82\xAC", "5 ?"},
        {"four-byte character", "\xF0\x9F\x98\x80!", "?!"},
        {"ill-formed", "a\xC3", "a?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::latin1FromUTF8(c.utf8), c.latin1);
    }
    std::string every;
    for (int b = 0; b < 256; ++b) {
        every.push_back(static_cast<char>(b));
    }
    // Every byte value from 0 to 255 survives the trip to UTF-8 and back.
    EXPECT_EQ(text::latin1FromUTF8(text::utf8FromLatin1(every)), every);
    EXPECT_EQ(text::utf8FromLatin1("d\xE9j\xE0"), "d\xC3\xA9j\xC3\xA0");
}

TEST(Text, CharacterPropertiesComeFromUnicodeData) {
    // These are Format-category characters, including zero-width space, byte order mark, soft
    // hyphen and a tag character.
    for (char32_t c : {0x200B, 0xFEFF, 0x00AD, 0x0600, 0x061C, 0x200E, 0x2060, 0xE0001}) {
        EXPECT_TRUE(text::isFormat(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // Letters, spaces, combining marks and emoji are not Format. U+202F is a space instead, and is
    // checked below.
    for (char32_t c : {U'a', U' ', char32_t{0x202F}, char32_t{0x0301}, char32_t{0x1F600}}) {
        EXPECT_FALSE(text::isFormat(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    for (char32_t c :
         {0x20, 0x09, 0x0A, 0x0D, 0x85, 0xA0, 0x1680, 0x2003, 0x2028, 0x2029, 0x202F, 0x3000}) {
        EXPECT_TRUE(text::isWhitespaceOrNewline(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // Zero-width characters are not whitespace, so U+200B, U+2060 and U+180E must all fail.
    for (char32_t c : {0x200B, 0x61, 0x2060, 0x180E}) {
        EXPECT_FALSE(text::isWhitespaceOrNewline(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // trimmed strips Unicode whitespace and separators from both ends, U+3000, U+00A0 and U+2029
    // included, and keeps the inner space.
    EXPECT_EQ(text::trimmed("\u3000\t a b\u00A0\n\u2029"), "a b");
}

TEST(Text, SanitizedForDisplay) {
    const std::string letters100(100, 'x');
    const std::string a63(63, 'a');
    struct Case {
        const char* name;
        std::string raw;
        std::string cleaned;
    };
    // Disallowed characters are dropped first, then the rest is cut at 64 scalars and trimmed. In
    // "trim after the cut", 63 a, a space and b make 65 scalars; the cut leaves 63 a and a space,
    // and trimming leaves 63 a. In the scalars row, 62 e and 3 é make 65 scalars in 68 bytes, so
    // one é goes.
    const Case cases[] = {
        {"plain", "Jean Dupont", "Jean Dupont"},
        {"100 letters keep 64", letters100, std::string(64, 'x')},
        {"dropped scalars do not count", std::string(10, '\x01') + letters100,
         std::string(64, 'x')},
        {"64 counted in scalars, not bytes", std::string(62, 'e') + "ééé",
         std::string(62, 'e') + "éé"},
        {"trim after the cut", a63 + " b", a63},
        {"override and spaces",
         " \u202E"
         "abc ",
         "abc"},
        {"every bidi control", "\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee\u2066f\u2067g\u2068h\u2069",
         "abcdefgh"},
        {"middle dot", "Jean\u00B7Paul", "JeanPaul"},
        {"box drawing and blocks", "\u2500cadre\u259F\u2588", "cadre"},
        {"just outside box range", "\u24FF\u25A0", "\u24FF\u25A0"},
        {"format characters", "\u200Bx\uFEFF\u00AD\u2060y\U000E0041", "xy"},
        {"C0, DEL and C1",
         "a\x1B[31mb\x7F\xC2\x85\xC2\x9F"
         "c",
         "a[31mbc"},
        {"no-break and ideographic spaces trimmed", "\u00A0 Marie\u3000", "Marie"},
        {"inner spaces and separators kept", "Jean  Paul\u2028X", "Jean  Paul\u2028X"},
        {"combining marks and emoji kept, joiner is Format", "Ze\u0301lie 👩\u200D💻",
         "Ze\u0301lie 👩💻"},
        {"invalid UTF-8 shown as replacement", "ab\xFF", "ab\uFFFD"},
        {"only controls", "\x01\x02\t\n\r", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::sanitizedForDisplay(c.raw), c.cleaned) << c.name;
        std::string withPlaceholder = text::sanitizedForDisplay(c.raw, text::kNameNotGiven);
        // With text::kNameNotGiven, only an empty cleaned result is replaced by the placeholder;
        // non-empty results are unchanged.
        EXPECT_EQ(withPlaceholder, c.cleaned.empty() ? "(nom non communiqué)" : c.cleaned)
            << c.name;
    }
}

TEST(Text, QueryTextDecodesAndEncodes) {
    struct Case {
        std::string_view encoded;
        std::string_view decoded;
    };
    // '+' decodes to a space and hex digits may be either case. Any % not followed by two hex
    // digits stays as written.
    const Case decoding[] = {
        {"Marie+Dupont", "Marie Dupont"},
        {"L%C3%A9a%20%26%3D", "Léa &="},
        {"%4a%4A", "JJ"},
        {"100%", "100%"},
        {"%2", "%2"},
        {"%zz%4", "%zz%4"},
        {"", ""},
    };
    for (const auto& c : decoding) {
        EXPECT_EQ(text::percentDecoded(c.encoded), c.decoded) << c.encoded;
    }
    // What is encoded comes back whole, bytes that are not UTF-8 included.
    for (std::string_view raw : {"Léa & Paul=1?"sv, "a-b_c.d~e"sv, "\xFF\x00+"sv}) {
        const auto encoded = text::percentEncoded(raw);
        // Encoded output contains only unreserved characters and %.
        EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789-_.~%"),
                  std::string::npos)
            << encoded;
        EXPECT_EQ(text::percentDecoded(encoded), raw);
    }
    // Each UTF-8 byte is escaped separately with upper-case hex, and space becomes %20 rather than
    // '+'.
    EXPECT_EQ(text::percentEncoded("é /"), "%C3%A9%20%2F");
}

TEST(Text, AsciiHelpers) {
    // Only ASCII letters are lowered; the two-byte Ô passes through unchanged.
    EXPECT_EQ(text::asciiLower("WSS://HÔte.EXAMPLE:443"), "wss://hÔte.example:443");
    // fields splits on runs of spaces and tabs and drops empty pieces.
    const auto words = text::fields("  pointer\t10  20 ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "pointer");
    EXPECT_EQ(words[2], "20");
    EXPECT_TRUE(text::fields(" \t ").empty());
    // withoutControls drops ESC, the C1 control U+0085 and the Format U+200B. It keeps the
    // printable [1m and replaces the invalid \xFF with U+FFFD.
    EXPECT_EQ(text::withoutControls("a\x1B[1mb\xC2\x85\u200Bc\xFF"), "a[1mbc\uFFFD");
}

}  // namespace
}  // namespace vazodizovo

/*
 * Tests base64url encoding and its two decoders. decodeStrict accepts only the unpadded url-safe
 * text that encode produces. decode also accepts padding, the standard alphabet and nonzero
 * leftover bits. Encoding is checked against standard vectors and against OpenSSL's
 * EVP_EncodeBlock for every length from 0 to 99.
 */
#include "core/support/base64url.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>

namespace vazodizovo {
namespace {

// OpenSSL's standard base64, turned into the url-safe unpadded form: an independent reference.
std::string referenceEncode(const Bytes& bytes) {
    // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL; for
    // example, 4 bytes need 8 + 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    // The returned length excludes the NUL, so resizing drops it.
    out.resize(static_cast<std::size_t>(n));
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    return out;
}

TEST(Base64URL, RfcVectorsEncodeAndDecodeBothWays) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, text] : vectors) {
        EXPECT_EQ(base64url::encode(asBytes(plain)), text);
        EXPECT_EQ(base64url::decodeStrict(text), toBytes(plain)) << text;
        EXPECT_EQ(base64url::decode(text), toBytes(plain)) << text;
    }
    // The two characters that differ from standard base64.
    EXPECT_EQ(base64url::encode(Bytes{0xFB, 0xFF, 0xBF}), "-_-_");
    EXPECT_EQ(base64url::decodeStrict("-_-_"), (Bytes{0xFB, 0xFF, 0xBF}));
}

TEST(Base64URL, MatchesOpenSSLAndRoundTripsEveryLength) {
    // A fixed seed keeps the random inputs the same on every run.
    std::mt19937 rng(7);
    for (std::size_t len = 0; len < 100; ++len) {
        Bytes b(len);
        for (auto& x : b) {
            x = static_cast<std::uint8_t>(rng());
        }
        std::string text = base64url::encode(b);
        ASSERT_EQ(text, referenceEncode(b)) << len;
        EXPECT_EQ(base64url::decodeStrict(text), b) << len;
        EXPECT_EQ(base64url::decode(text), b) << len;
    }
    Bytes key(32, 0xFF);
    // 32 bytes make 10 full groups of 40 characters plus 2 leftover bytes in 3 characters: 43
    // without padding.
    EXPECT_EQ(base64url::encode(key).size(), 43u);
}

TEST(Base64URL, StrictRefusesEverythingButTheCanonicalText) {
    const std::string_view refused[] = {
        "Zg==",         // padding
        "Zm8=",         // padding
        "Zh",           // non-zero unused bits ("f" is Zg)
        "Zm9",          // non-zero unused bits ("fo" is Zm8)
        "Z",            // a single leftover character
        "Zm9vY",        // idem after a full group
        "Zm9v+g",       // standard alphabet
        "Zm9v/g",       // standard alphabet
        "Zm 9v",        // space
        "Zm9v\n",       // newline
        "Zm9v.",        // other punctuation
        "Zm\xC3\xA9v",  // non-ASCII
        std::string_view("Zm\0v", 4),
    };
    for (auto text : refused) {
        EXPECT_EQ(base64url::decodeStrict(text), std::nullopt) << text;
    }
}

TEST(Base64URL, TolerantAcceptsWhatPeersMaySendAndRefusesGarbage) {
    const std::pair<std::string_view, Bytes> accepted[] = {
        {"Zg==", toBytes("f")},
        {"Zm8=", toBytes("fo")},
        {"Zh", toBytes("f")},  // unused bits ignored
        {"+/+/", Bytes{0xFB, 0xFF, 0xBF}},
        {"-_+/", Bytes{0xFB, 0xFF, 0xBF}},
    };
    for (const auto& [text, bytes] : accepted) {
        EXPECT_EQ(base64url::decode(text), bytes) << text;
    }
    // Padding is accepted only when it completes the last group exactly; a short, overlong, lone
    // or mid-text padding is refused, as are stray characters.
    const std::string_view refused[] = {
        "Z", "Zg=", "Zg===", "Zm9v=", "====", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm*v",
    };
    for (auto text : refused) {
        EXPECT_EQ(base64url::decode(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace vazodizovo

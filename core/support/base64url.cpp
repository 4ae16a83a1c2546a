/*
 * Encodes bytes as unpadded base64url and decodes it through 256-entry lookup tables built at
 * compile time: a strict one and one that also accepts '+' and '/'. Both decoders share
 * decodeUnpadded, which shifts 6 bits per character into an accumulator and emits a byte whenever
 * 8 bits are available. decode() first strips padding and checks it, while decodeStrict() also
 * demands that the leftover bits be zero.
 */
#include "core/support/base64url.hpp"

#include <array>
#include <cstdint>

namespace vazodizovo::base64url {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t kInvalid = -1;

// Character to 6-bit value; the standard alphabet's '+' and '/' only when `tolerant`.
constexpr std::array<std::int8_t, 256> makeTable(bool tolerant) {
    // Every entry starts invalid, so any byte outside the alphabet, including non-ASCII ones, is
    // rejected.
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) {
        v = kInvalid;
    }
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    if (tolerant) {
        t['+'] = 62;
        t['/'] = 63;
    }
    return t;
}

constexpr auto kStrictTable = makeTable(false);
constexpr auto kTolerantTable = makeTable(true);

std::optional<Bytes> decodeUnpadded(std::string_view text,
                                    const std::array<std::int8_t, 256>& table,
                                    bool requireCanonical) {
    // One leftover character carries only 6 bits: no byte string encodes to that.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    Bytes out;
    // Each full group of 4 characters gives 3 bytes, and a trailing partial group gives at most 2
    // more.
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        std::int8_t v = table[static_cast<unsigned char>(c)];
        if (v == kInvalid) {
            return std::nullopt;
        }
        // acc holds fewer than 8 unused bits before the shift, so at most 13 bits afterwards and
        // no overflow.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Keeps only the bits not yet emitted.
            acc &= (1u << bits) - 1;
        }
    }
    // E.g. "QQ" leaves 4 zero bits after byte 0x41, while "QR" gives the same byte with leftover
    // 1, and strict decoding rejects it.
    if (requireCanonical && acc != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::string encode(ByteView bytes) {
    std::string out;
    // 4 characters per 3 bytes, rounded up: 32 bytes give (128+2)/3 = 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte needs 2 characters (8 of 12 bits) and two need 3 (16 of 18 bits); no '='
    // is appended.
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    // Padding is accepted only where it belongs: on a text whose length is a multiple of 4,
    // one or two '=' completing the last group.
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') {
        ++pad;
    }
    if (pad > 0) {
        // E.g. "QQ==" passes, while "A===" (three '=') and "QQQ==" (length 5) are refused.
        if (pad > 2 || text.size() % 4 != 0) {
            return std::nullopt;
        }
        text.remove_suffix(pad);
        if (text.size() % 4 + pad != 4) {
            return std::nullopt;
        }
    }
    // Trailing bits are not checked here, so non-canonical text still decodes.
    return decodeUnpadded(text, kTolerantTable, false);
}

std::optional<Bytes> decodeStrict(std::string_view text) {
    // Without padding handling, any '=' meets an invalid table entry and the text is refused.
    return decodeUnpadded(text, kStrictTable, true);
}

}  // namespace vazodizovo::base64url

/*
 * Text helpers built on ICU's UTF-8 macros and character properties. forEachScalar is the one
 * decoding loop and turns each ill-formed subsequence into U+FFFD. Most functions decode into a
 * u32string, filter or trim the scalars, then re-encode them through appendUTF8.
 * sanitizedForDisplay combines those three steps with a cap on the scalars it keeps. The
 * percent-encoding and hex helpers work on raw bytes and ignore UTF-8.
 */
#include "core/support/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vazodizovo::text {

namespace {

// Calls `visit(scalar)` for each scalar of `bytes`, ill-formed subsequences as U+FFFD, until
// `visit` returns false.
template <class Visit>
void forEachScalar(std::string_view bytes, Visit visit) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto length = static_cast<std::int64_t>(bytes.size());
    std::int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // Advances i past one well-formed sequence, or past one maximal ill-formed subsequence,
        // which yields 0xFFFD.
        U8_NEXT_OR_FFFD(s, i, length, c);
        if (!visit(static_cast<char32_t>(c))) {
            return;
        }
    }
}

void appendUTF8(std::string& out, char32_t c) {
    // U8_APPEND_UNSAFE does no checking, so 0xD800 or 0x110000 would otherwise be written as
    // ill-formed bytes.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = 0xFFFD;
    }
    // Large enough for the longest encoding, four bytes.
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// withoutControls has its own narrower test, so a change here does not reach it.
bool droppedFromDisplay(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2500 && c <= 0x259F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x00B7 ||
           isFormat(c);
}

// Works on scalars, so multi-byte spaces such as U+3000 are trimmed too; an all-blank string comes
// back empty once begin meets end.
std::u32string trimmedScalars(std::u32string s) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && isWhitespaceOrNewline(s[begin])) {
        ++begin;
    }
    while (end > begin && isWhitespaceOrNewline(s[end - 1])) {
        --end;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

std::u32string decodeUTF8(std::string_view bytes) {
    std::u32string out;
    // Each scalar takes at least one byte, so bytes.size() scalars are always enough room.
    out.reserve(bytes.size());
    forEachScalar(bytes, [&out](char32_t c) {
        out.push_back(c);
        return true;
    });
    return out;
}

std::string encodeUTF8(std::u32string_view scalars) {
    std::string out;
    // Exact for ASCII only; longer scalars make the string grow past this.
    out.reserve(scalars.size());
    for (char32_t c : scalars) {
        appendUTF8(out, c);
    }
    return out;
}

std::string latin1FromUTF8(std::string_view utf8) {
    std::string out;
    for (char32_t c : decodeUTF8(utf8)) {
        // Scalars U+0000 to U+00FF keep their value as the byte: 'é' U+00E9 becomes 0xE9, while
        // '€' U+20AC becomes '?'.
        out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    }
    return out;
}

std::string utf8FromLatin1(std::string_view latin1) {
    std::u32string scalars;
    for (unsigned char c : latin1) {
        // Each byte is its own code point, so bytes 0x80 to 0xFF become two-byte sequences and the
        // output is always valid UTF-8.
        scalars.push_back(c);
    }
    return encodeUTF8(scalars);
}

bool isValidUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto length = static_cast<std::int64_t>(bytes.size());
    std::int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // Unlike forEachScalar, plain U8_NEXT sets c negative for an ill-formed sequence, which is
        // what this test detects.
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

std::string repairUTF8(std::string_view bytes) {
    // Valid input is returned as it is, without the decode and encode round trip.
    if (isValidUTF8(bytes)) {
        return std::string(bytes);
    }
    return encodeUTF8(decodeUTF8(bytes));
}

std::size_t scalarCount(std::string_view bytes) {
    std::size_t n = 0;
    forEachScalar(bytes, [&n](char32_t) {
        ++n;
        return true;
    });
    return n;
}

bool isFormat(char32_t c) {
    return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

bool isWhitespaceOrNewline(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    // u_isUWhiteSpace covers tab, line feed and the other White_Space characters; the Z mask adds
    // the categories Zs, Zl and Zp.
    return u_isUWhiteSpace(cp) || (U_GET_GC_MASK(cp) & U_GC_Z_MASK) != 0;
}

std::string trimmed(std::string_view bytes) {
    return encodeUTF8(trimmedScalars(decodeUTF8(bytes)));
}

std::string withoutControls(std::string_view bytes) {
    std::u32string kept;
    forEachScalar(bytes, [&kept](char32_t c) {
        // Keeps the box-drawing characters and the middle dot, which the display filter drops.
        if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F) || isFormat(c))) {
            kept.push_back(c);
        }
        return true;
    });
    return encodeUTF8(kept);
}

std::string joined(const std::vector<std::string>& lines, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += lines[i];
    }
    return out;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// A run of spaces and tabs counts as one separator, and blanks at either end give no empty field;
// the views point into `line`, so its storage must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    const auto blank = [&line](std::size_t at) { return line[at] == ' ' || line[at] == '\t'; };
    while (i < line.size()) {
        while (i < line.size() && blank(i)) {
            ++i;
        }
        if (i == line.size()) {
            break;
        }
        const std::size_t start = i;
        while (i < line.size() && !blank(i)) {
            ++i;
        }
        out.push_back(line.substr(start, i - start));
    }
    return out;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percentDecoded(std::string_view text) {
    const auto hex = hexDigitValue;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
                   hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            // The high and low nibbles index the table: a space (0x20) becomes "%20", the byte
            // 0xC3 becomes "%C3".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string sanitizedForDisplay(std::string_view raw, std::string_view whenEmpty) {
    std::u32string kept;
    forEachScalar(raw, [&kept](char32_t c) {
        if (!droppedFromDisplay(c)) {
            kept.push_back(c);
        }
        // Only kept scalars count toward the cap, and returning false stops decoding once 64 are
        // kept, so a long input is not read to its end. Leading blanks are kept and only trimmed
        // afterwards, so they count toward the cap and the result can be shorter than 64.
        return kept.size() < kMaxDisplayScalars;
    });
    std::string out = encodeUTF8(trimmedScalars(std::move(kept)));
    if (out.empty()) {
        return std::string(whenEmpty);
    }
    return out;
}

}  // namespace vazodizovo::text

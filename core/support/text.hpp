#pragma once
// Unicode text received from outside: UTF-8 decoding with repair, scalar counting, and the one
// cleaner applied to every name shown to the person. Character properties come from ICU.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vazodizovo::text {

// What a cleaned name that came out empty is shown as, where a placeholder is wanted.
inline constexpr std::string_view kNameNotGiven = "(nom non communiqué)";
// At most this many Unicode scalars of a name are kept.
inline constexpr std::size_t kMaxDisplayScalars = 64;

// Decodes UTF-8; each maximal ill-formed subsequence (overlong forms, surrogates, values above
// U+10FFFF, truncated sequences, stray continuation bytes) becomes one U+FFFD.
std::u32string decodeUTF8(std::string_view bytes);
// Scalars to UTF-8. Surrogates and values above U+10FFFF are written as U+FFFD.
std::string encodeUTF8(std::u32string_view scalars);
// The same text with every ill-formed subsequence replaced by U+FFFD.
std::string repairUTF8(std::string_view bytes);
bool isValidUTF8(std::string_view bytes);
// Unicode scalars of the text once repaired.
std::size_t scalarCount(std::string_view bytes);

// Latin-1 (ISO 8859-1) for a UTF-8 text (repaired first): a character it lacks becomes '?'.
std::string latin1FromUTF8(std::string_view utf8);
std::string utf8FromLatin1(std::string_view latin1);

// General category Format (Cf).
bool isFormat(char32_t c);
// White space and line/paragraph separators: the White_Space property and the Z categories.
bool isWhitespaceOrNewline(char32_t c);
// Removes white space and newlines from both ends (the text is repaired first).
std::string trimmed(std::string_view bytes);
// The text repaired, without C0 and C1 controls, DEL or Format characters.
std::string withoutControls(std::string_view bytes);

// The lines one after the other, the separator between two.
std::string joined(const std::vector<std::string>& lines, std::string_view separator);

// ASCII letters in lower case; every other byte as it is (host names, schemes, hex digits).
std::string asciiLower(std::string_view text);
// The words of a line separated by spaces and tabs, as views into it.
std::vector<std::string_view> fields(std::string_view line);

// 0 to 15 for a hexadecimal digit of either case, -1 for any other character.
int hexDigitValue(char c);
// Query-string decoding: "+" is a space, "%XY" the byte XY; a "%" without two hex digits stays.
std::string percentDecoded(std::string_view text);
// Every byte but ASCII letters, digits and "-_.~" as "%XY" (upper-case hex).
std::string percentEncoded(std::string_view text);

// Cleans a name or text received from outside before it is shown: over its Unicode scalars,
// stops once kMaxDisplayScalars are kept; drops C0 and C1 controls, DEL, box drawing and block
// elements (U+2500-U+259F), bidirectional embeddings, overrides and isolates, every Format
// character and the middle dot U+00B7 (it separates the verification words); then trims white
// space and newlines at both ends. When the result is empty, `whenEmpty` is returned instead
// (pass kNameNotGiven for a placeholder; the default keeps the empty text).
std::string sanitizedForDisplay(std::string_view raw, std::string_view whenEmpty = {});

}  // namespace vazodizovo::text

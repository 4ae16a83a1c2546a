/*
 * Turns 6 fingerprint bytes into four words from an embedded list and joins them with the
 * separator; split undoes the joining. The list is cut at line feeds and validated once, on first
 * use, then shared by every call. indexes packs the bytes into a 48-bit big-endian integer and
 * takes four 11-bit groups from the top.
 */
#include "core/crypto/fingerprint_words.hpp"

#include <stdexcept>

namespace vazodizovo {

namespace detail {
extern const std::string_view kFingerprintWordList;
}

namespace {

bool isListWord(std::string_view w) {
    // Each byte must be a lower-case ASCII letter, so UTF-8 accented letters fail too.
    if (w.size() < 5 || w.size() > 8) {
        return false;
    }
    for (char c : w) {
        if (c < 'a' || c > 'z') {
            return false;
        }
    }
    return true;
}

std::vector<std::string_view> splitList(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // The piece after the final line feed is not a word.
    if (pieces.size() < 2) {
        return {};
    }
    pieces.pop_back();
    return pieces;
}

std::vector<std::string_view> checkedList() {
    auto list = splitList(detail::kFingerprintWordList);
    if (list.size() != FingerprintWords::listSize) {
        throw std::logic_error("fingerprint word list: wrong number of entries");
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!isListWord(list[i])) {
            throw std::logic_error("fingerprint word list: malformed entry");
        }
        // Ascending by the first four letters implies unique and ascending as a whole.
        if (i > 0 && list[i - 1].substr(0, 4) >= list[i].substr(0, 4)) {
            throw std::logic_error("fingerprint word list: entries out of order");
        }
    }
    return list;
}

}  // namespace

const std::vector<std::string_view>& FingerprintWords::words() {
    static const std::vector<std::string_view> list = checkedList();
    return list;
}

std::array<std::size_t, FingerprintWords::wordCount> FingerprintWords::indexes(Raw raw) {
    std::uint64_t f = 0;
    for (std::uint8_t b : raw) {
        f = (f << 8) | b;
    }
    std::array<std::size_t, wordCount> out{};
    for (std::size_t i = 0; i < wordCount; ++i) {
        // Example: i = 0 shifts by 37 and keeps bits 47..37, while i = 3 shifts by 4 and keeps
        // bits 15..4, under the mask 0x7FF. With all bytes 0xFF every index is 2047.
        out[i] = static_cast<std::size_t>((f >> (37 - indexBits * i)) & (listSize - 1));
    }
    return out;
}

std::vector<std::string> FingerprintWords::render(Raw raw) {
    const auto& list = words();
    std::vector<std::string> out;
    out.reserve(wordCount);
    for (std::size_t index : indexes(raw)) {
        // at() cannot fail once words() has checked the list, since every index is below listSize.
        out.emplace_back(list.at(index));
    }
    return out;
}

std::string FingerprintWords::text(Raw raw) {
    std::string out;
    for (const auto& w : render(raw)) {
        if (!out.empty()) {
            out += separator;
        }
        out += w;
    }
    return out;
}

std::vector<std::string> FingerprintWords::split(std::string_view phrase) {
    std::vector<std::string> out;
    // An empty phrase gives no words instead of one empty word, and a phrase without the separator
    // comes back whole as its single word.
    if (phrase.empty()) {
        return out;
    }
    for (;;) {
        const auto at = phrase.find(separator);
        out.emplace_back(phrase.substr(0, at));
        if (at == std::string_view::npos) {
            return out;
        }
        phrase.remove_prefix(at + separator.size());
    }
}

}  // namespace vazodizovo

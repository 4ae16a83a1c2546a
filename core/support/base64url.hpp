#pragma once
// base64url without padding (RFC 4648, section 5): the text form of public keys, the avcC
// record, and identity keys, nonces and signatures in host data.
#include <optional>
#include <string>
#include <string_view>

#include "core/support/bytes.hpp"

namespace vazodizovo::base64url {

// Alphabet A-Z a-z 0-9 - _, no padding: 32 bytes give 43 characters.
std::string encode(ByteView bytes);

// Tolerant decoding for what peers send (keys in PEER): either alphabet ('-' or '+', '_' or '/'),
// optional correct padding, unused trailing bits ignored. Nothing on a bad character, a length
// that no encoding can have, or misplaced padding.
std::optional<Bytes> decode(std::string_view text);

// Strict decoding for host data: only the url-safe alphabet, no padding, and the unused bits of
// the last character must be zero, so each byte string has exactly one accepted text.
std::optional<Bytes> decodeStrict(std::string_view text);

}  // namespace vazodizovo::base64url

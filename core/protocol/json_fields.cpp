/*
 * Strict readers for JSON members. Each failure throws a JSONDecodeError tagged with a dotted
 * path. ObjectReader wraps one object by reference and builds each member's path with pathOf. Its
 * typed getters go through require, which reports a missing key, and then through the shared value
 * readers, which report null separately from a wrong type and check numeric range.
 */
#include "core/protocol/json_fields.hpp"

#include <cmath>
#include <limits>

namespace vazodizovo::jsonfields {

namespace {

// A null always gives nullValue instead of typeMismatch, so callers can tell "sent as null" from
// "wrong kind".
[[noreturn]] void wrongType(const JSONIn& value, const std::string& path,
                            std::string_view expected) {
    if (value.is_null()) {
        throw JSONDecodeError::nullValue(path);
    }
    throw JSONDecodeError::typeMismatch(path, expected);
}

}  // namespace

std::string readString(const JSONIn& value, const std::string& path) {
    if (!value.is_string()) {
        wrongType(value, path, "chaîne");
    }
    return value.get_ref<const std::string&>();
}

std::int64_t readInteger(const JSONIn& value, const std::string& path) {
    // nlohmann stores non-negative literals as unsigned. Anything above INT64_MAX, such as
    // 9223372036854775808, must fail here rather than wrap.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw JSONDecodeError::outOfRange(path);
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // A whole number is an integer however it is written (600.0, 6e2), as the platform
        // decoders read it; a fraction is not.
        const double d = value.get<double>();
        // 600.0 returns 600, while 6.5, NaN or infinity throws typeMismatch.
        if (!std::isfinite(d) || std::trunc(d) != d) {
            wrongType(value, path, "entier");
        }
        // 2^63 is the first double past the signed 64-bit range.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            throw JSONDecodeError::outOfRange(path);
        }
        return static_cast<std::int64_t>(d);
    }
    // Strings, booleans, arrays and objects all end here.
    wrongType(value, path, "entier");
}

double readNumber(const JSONIn& value, const std::string& path) {
    // Integers are accepted too and widened to double.
    if (!value.is_number()) {
        wrongType(value, path, "nombre");
    }
    double d = value.get<double>();
    if (!std::isfinite(d)) {
        throw JSONDecodeError::outOfRange(path);
    }
    return d;
}

bool readBoolean(const JSONIn& value, const std::string& path) {
    if (!value.is_boolean()) {
        wrongType(value, path, "booléen");
    }
    return value.get<bool>();
}

JSONOut finiteNumber(double value, std::string_view key) {
    if (!std::isfinite(value)) {
        throw JSONEncodeError(std::string(key));
    }
    return value;
}

// The object is held by reference, so the JSON value must outlive the reader and every pointer
// returned by find.
ObjectReader::ObjectReader(const JSONIn& value, std::string path)
    : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) {
        wrongType(value_, path_, "objet");
    }
}

// With path "host" and key "id" this gives "host.id". With an empty path it gives just "id".
std::string ObjectReader::pathOf(std::string_view key) const {
    if (path_.empty()) {
        return std::string(key);
    }
    return path_ + "." + std::string(key);
}

const JSONIn* ObjectReader::find(std::string_view key) const {
    auto it = value_.find(std::string(key));
    if (it == value_.end()) {
        return nullptr;
    }
    return &*it;
}

const JSONIn& ObjectReader::require(std::string_view key) const {
    const JSONIn* member = find(key);
    if (member == nullptr) {
        throw JSONDecodeError::missingKey(pathOf(key));
    }
    return *member;
}

std::string ObjectReader::string(std::string_view key) const {
    return readString(require(key), pathOf(key));
}

std::int64_t ObjectReader::integer(std::string_view key) const {
    return readInteger(require(key), pathOf(key));
}

double ObjectReader::number(std::string_view key) const {
    return readNumber(require(key), pathOf(key));
}

bool ObjectReader::boolean(std::string_view key) const {
    return readBoolean(require(key), pathOf(key));
}

const JSONIn& ObjectReader::array(std::string_view key) const {
    const JSONIn& member = require(key);
    if (!member.is_array()) {
        wrongType(member, pathOf(key), "tableau");
    }
    return member;
}

// Null and absence both give nullopt here. HELLO's optional keys use a stricter rule.
std::optional<std::string> ObjectReader::optionalString(std::string_view key) const {
    const JSONIn* member = find(key);
    if (member == nullptr || member->is_null()) {
        return std::nullopt;
    }
    return readString(*member, pathOf(key));
}

std::optional<bool> ObjectReader::optionalBoolean(std::string_view key) const {
    const JSONIn* member = find(key);
    if (member == nullptr || member->is_null()) {
        return std::nullopt;
    }
    return readBoolean(*member, pathOf(key));
}

}  // namespace vazodizovo::jsonfields

#include "core/protocol/json_fields.hpp"

#include <cmath>
#include <limits>

namespace vazodizovo::jsonfields {

namespace {

[[noreturn]] void wrongType(const JSONValue& value, const std::string& path,
                            std::string_view expected) {
    if (value.is_null()) {
        throw JSONDecodeError::nullValue(path);
    }
    throw JSONDecodeError::typeMismatch(path, expected);
}

}  // namespace

std::string readString(const JSONValue& value, const std::string& path) {
    if (!value.is_string()) {
        wrongType(value, path, "chaîne");
    }
    return value.get_ref<const std::string&>();
}

std::int64_t readInteger(const JSONValue& value, const std::string& path) {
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
    wrongType(value, path, "entier");
}

double readNumber(const JSONValue& value, const std::string& path) {
    if (!value.is_number()) {
        wrongType(value, path, "nombre");
    }
    double d = value.get<double>();
    if (!std::isfinite(d)) {
        throw JSONDecodeError::outOfRange(path);
    }
    return d;
}

bool readBoolean(const JSONValue& value, const std::string& path) {
    if (!value.is_boolean()) {
        wrongType(value, path, "booléen");
    }
    return value.get<bool>();
}

JSONValue finiteNumber(double value, std::string_view key) {
    if (!std::isfinite(value)) {
        throw JSONEncodeError(std::string(key));
    }
    return value;
}

ObjectReader::ObjectReader(const JSONValue& value, std::string path)
    : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) {
        wrongType(value_, path_, "objet");
    }
}

std::string ObjectReader::pathOf(std::string_view key) const {
    if (path_.empty()) {
        return std::string(key);
    }
    return path_ + "." + std::string(key);
}

const JSONValue* ObjectReader::find(std::string_view key) const {
    auto it = value_.find(std::string(key));
    if (it == value_.end()) {
        return nullptr;
    }
    return &*it;
}

const JSONValue& ObjectReader::require(std::string_view key) const {
    const JSONValue* member = find(key);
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

const JSONValue& ObjectReader::array(std::string_view key) const {
    const JSONValue& member = require(key);
    if (!member.is_array()) {
        wrongType(member, pathOf(key), "tableau");
    }
    return member;
}

}  // namespace vazodizovo::jsonfields

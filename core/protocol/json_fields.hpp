#pragma once
// Strict member access for the payload records' translation units (includes nlohmann/json).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/protocol/proto_json.hpp"

namespace vazodizovo::jsonfields {

// Value readers: null, a wrong JSON type or an out-of-range number throw JSONDecodeError
// naming `path`.
std::string readString(const JSONValue& value, const std::string& path);
std::int64_t readInteger(const JSONValue& value, const std::string& path);
double readNumber(const JSONValue& value, const std::string& path);
bool readBoolean(const JSONValue& value, const std::string& path);

// A number to write; a NaN or an infinity has no JSON form and throws JSONEncodeError.
JSONValue finiteNumber(double value, std::string_view key);

// One JSON object, read member by member.
class ObjectReader {
  public:
    // Throws typeMismatch when `value` is not an object.
    ObjectReader(const JSONValue& value, std::string path);

    std::string string(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    double number(std::string_view key) const;
    bool boolean(std::string_view key) const;
    // The elements of a required array member.
    const JSONValue& array(std::string_view key) const;

    // The member as written, or nullptr when the key is absent (null is returned as null).
    const JSONValue* find(std::string_view key) const;
    std::string pathOf(std::string_view key) const;

  private:
    const JSONValue& require(std::string_view key) const;
    const JSONValue& value_;
    std::string path_;
};

}  // namespace vazodizovo::jsonfields

#pragma once
// The one JSON coder of every control payload. Encoding writes keys in the order each record
// gives, omits absent optional members (never null) and leaves slashes bare. Decoding is strict:
// a missing key, a null or a value of the wrong JSON type fails with JSONDecodeError naming the
// member. Unknown keys are ignored so that a peer may add members.
//
// nlohmann/json stays out of this header (it is heavy to compile); records fill and read a
// JSONValue in their own translation units.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/bytes.hpp"
#include "core/support/error.hpp"

namespace vazodizovo {

using JSONValue = nlohmann::ordered_json;

// Why a JSON payload could not be read. The member is named by its path from the root,
// e.g. "displays[1].name".
class JSONDecodeError : public Error {
  public:
    enum class Case {
        syntax,         // not a JSON text (or not UTF-8)
        missingKey,     // a required key is absent
        nullValue,      // a required member is null
        typeMismatch,   // a member has another JSON type
        outOfRange,     // a number does not fit its member
        dataCorrupted,  // present but unreadable (the text says why)
    };

    static JSONDecodeError syntax(std::size_t byteOffset);
    static JSONDecodeError missingKey(std::string path);
    static JSONDecodeError nullValue(std::string path);
    // `expected` is the French name of the JSON type ("entier", "chaîne", ...).
    static JSONDecodeError typeMismatch(std::string path, std::string_view expected);
    static JSONDecodeError outOfRange(std::string path);
    static JSONDecodeError dataCorrupted(std::string path, std::string description);

    Case kind() const noexcept { return case_; }
    const std::string& path() const noexcept { return path_; }

  private:
    JSONDecodeError(Case c, std::string path, std::string text)
        : Error(std::move(text)), case_(c), path_(std::move(path)) {}
    Case case_;
    std::string path_;
};

// A record that cannot be written as JSON (a number that is not finite).
class JSONEncodeError : public Error {
  public:
    explicit JSONEncodeError(std::string path);
    const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
};

namespace ProtoJSON {

// Compact UTF-8 text; invalid UTF-8 inside strings is written as U+FFFD. Throws JSONEncodeError.
Bytes dump(const JSONValue& value);
// Parses one JSON text; throws JSONDecodeError::syntax.
JSONValue parse(ByteView text);

Bytes encodeWith(const std::function<void(JSONValue&)>& fill);
void decodeWith(ByteView text, const std::function<void(const JSONValue&)>& read);

// T provides `void toJSON(JSONValue&) const` and `static T fromJSON(const JSONValue&)`.
template <class T>
Bytes encode(const T& value) {
    return encodeWith([&value](JSONValue& out) { value.toJSON(out); });
}

template <class T>
T decode(ByteView text) {
    std::optional<T> out;
    decodeWith(text, [&out](const JSONValue& in) { out.emplace(T::fromJSON(in)); });
    return std::move(*out);
}

}  // namespace ProtoJSON
}  // namespace vazodizovo

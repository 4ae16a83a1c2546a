#include "core/protocol/proto_json.hpp"

#include <nlohmann/json.hpp>

namespace vazodizovo {

namespace {

// An empty path stands for the whole document. Otherwise the key path is quoted into the message.
std::string subject(const std::string& path) {
    return path.empty() ? std::string("document JSON") : "clé « " + path + " »";
}

}  // namespace

// Syntax errors have no key, so the path stays empty and only the byte offset appears in the text.
JSONDecodeError JSONDecodeError::syntax(std::size_t byteOffset) {
    return {Case::syntax, {}, "JSON illisible (octet " + std::to_string(byteOffset) + ")"};
}

JSONDecodeError JSONDecodeError::missingKey(std::string path) {
    std::string text = "clé « " + path + " » absente";
    return {Case::missingKey, std::move(path), std::move(text)};
}

JSONDecodeError JSONDecodeError::nullValue(std::string path) {
    std::string text = path.empty() ? "document JSON nul" : subject(path) + " nulle";
    return {Case::nullValue, std::move(path), std::move(text)};
}

JSONDecodeError JSONDecodeError::typeMismatch(std::string path, std::string_view expected) {
    std::string text = subject(path) + " : " + std::string(expected) + " attendu";
    return {Case::typeMismatch, std::move(path), std::move(text)};
}

JSONDecodeError JSONDecodeError::outOfRange(std::string path) {
    std::string text = subject(path) + " : nombre hors limites";
    return {Case::outOfRange, std::move(path), std::move(text)};
}

JSONDecodeError JSONDecodeError::dataCorrupted(std::string path, std::string description) {
    return {Case::dataCorrupted, std::move(path), std::move(description)};
}

JSONEncodeError::JSONEncodeError(std::string path)
    : Error("nombre non fini dans « " + path + " » : aucune écriture JSON possible"),
      path_(std::move(path)) {}

namespace ProtoJSON {

// Serializes with nlohmann/json and turns JSON syntax and range failures into JSONDecodeError. It
// also defines the JSON error factories, which build French messages from a member path.
// encodeWith and decodeWith wrap a record's toJSON or fromJSON callback between an object and the
// byte buffer. A parse failure throws before the callback ever runs.
Bytes dump(const JSONValue& value) {
    // Compact, raw UTF-8 (no \u escapes beyond controls), slashes never escaped.
    std::string text = value.dump(-1, ' ', false, JSONValue::error_handler_t::replace);
    return toBytes(text);
}

JSONValue parse(ByteView text) {
    try {
        // No callback, exceptions enabled and comments not allowed, so the failures arrive as the
        // exceptions caught below.
        return JSONValue::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const JSONValue::parse_error& e) {
        // The parser's byte position is reported, so a truncated document points at where reading
        // stopped.
        throw JSONDecodeError::syntax(e.byte);
    } catch (const JSONValue::out_of_range&) {
        // A number literal beyond the range of a double.
        throw JSONDecodeError::outOfRange({});
    } catch (const JSONValue::exception&) {
        // Any other library exception is reported as a syntax error at offset 0.
        throw JSONDecodeError::syntax(0);
    }
}

Bytes encodeWith(const std::function<void(JSONValue&)>& fill) {
    // The callback receives an object. Record toJSON methods reassign it to a fresh object anyway.
    JSONValue out = JSONValue::object();
    fill(out);
    return dump(out);
}

void decodeWith(ByteView text, const std::function<void(const JSONValue&)>& read) {
    JSONValue in = parse(text);
    read(in);
}

}  // namespace ProtoJSON
}  // namespace vazodizovo

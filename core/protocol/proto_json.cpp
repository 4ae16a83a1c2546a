#include "core/protocol/proto_json.hpp"

#include <nlohmann/json.hpp>

namespace vazodizovo {

namespace {

std::string subject(const std::string& path) {
    return path.empty() ? std::string("document JSON") : "clé « " + path + " »";
}

}  // namespace

JSONDecodeError JSONDecodeError::syntax(std::size_t byteOffset) {
    return {Case::syntax, {}, "JSON illisible (octet " + std::to_string(byteOffset) + ")"};
}

JSONDecodeError JSONDecodeError::tooDeep(std::size_t byteOffset) {
    return {Case::syntax,
            {},
            "JSON trop imbriqué : plus de " + std::to_string(ProtoJSON::maxDepth) +
                " niveaux (octet " + std::to_string(byteOffset) + ")"};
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

Bytes dump(const JSONOut& value) {
    // Compact, raw UTF-8 (no \u escapes beyond controls), slashes never escaped.
    std::string text = value.dump(-1, ' ', false, JSONOut::error_handler_t::replace);
    return toBytes(text);
}

namespace {

// Deep nesting costs a heap node per level; refuse it before building anything.
void checkDepth(ByteView text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint8_t c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) {
                throw JSONDecodeError::tooDeep(i);
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

}  // namespace

JSONIn parse(ByteView text) {
    checkDepth(text);
    try {
        return JSONIn::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const JSONIn::parse_error& e) {
        throw JSONDecodeError::syntax(e.byte);
    } catch (const JSONIn::out_of_range&) {
        // A number literal beyond the range of a double.
        throw JSONDecodeError::outOfRange({});
    } catch (const JSONIn::exception&) {
        throw JSONDecodeError::syntax(0);
    }
}

Bytes encodeWith(const std::function<void(JSONOut&)>& fill) {
    JSONOut out = JSONOut::object();
    fill(out);
    return dump(out);
}

void decodeWith(ByteView text, const std::function<void(const JSONIn&)>& read) {
    JSONIn in = parse(text);
    read(in);
}

}  // namespace ProtoJSON
}  // namespace vazodizovo

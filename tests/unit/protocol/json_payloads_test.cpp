/*
 * Tests ProtoJSON and the records it carries: exact encoded bytes with a fixed key order per
 * record, round trips, HELLO's three modes and their exclusivity rule, display sanitizing and the
 * session code format. Decoding is checked for leniency (white space, unknown keys, a byte order
 * mark, escapes, whole numbers in any notation) and for strictness. Each failure reports a
 * JSONDecodeError kind and a key path such as displays[0].name, plus a French description. Hostile
 * shapes such as deep nesting or many keys must fail at a depth limit or decode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/hello_payload.hpp"
#include "core/protocol/host_attestation.hpp"
#include "core/protocol/host_error.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/protocol/proto_json.hpp"
#include "core/protocol/relay_payloads.hpp"

namespace vazodizovo {
namespace {

// Views the encoded bytes as text so that failures print the JSON rather than byte values.
std::string text(const Bytes& b) {
    return std::string(asChars(b));
}

// The host name holds a quote and a slash, so encoding must escape the quote and leave the slash
// bare.
HostAttestation sampleHost() {
    return {"6F1C2B3A-1111-4222-8333-944455556666",
            "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",
            "AAECAwQFBgcICQoLDA0ODw",
            1765584000,
            std::string(86, 's'),
            true,
            "Poste/compta \"2\""};
}

// Two displays: one with a non-ASCII name and scale 2.0, one with a large id, a fractional scale
// and a slash in its name.
std::vector<DisplayDescriptor> sampleDisplays() {
    return {{1, 2880, 1800, 2.0, "Écran intégré"}, {724042646, 1920, 1080, 1.25, "DELL U2419H/2"}};
}

// Runs the decode callable and returns the JSONDecodeError it throws; a decode that succeeds
// records a non-fatal failure and returns a syntax error so that the caller can keep comparing.
JSONDecodeError decodeError(const std::function<void()>& decode) {
    try {
        decode();
    } catch (const JSONDecodeError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded without error";
    return JSONDecodeError::syntax(0);
}

TEST(HelloPayload, ExactBytesInEachMode) {
    const std::string pubkey = "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo";
    const std::string displays =
        R"("displays":[{"id":1,"w":2880,"h":1800,"scale":2.0,"name":"Écran intégré"},)"
        R"({"id":724042646,"w":1920,"h":1080,"scale":1.25,"name":"DELL U2419H/2"}])";
    // Every mode shares this prefix: v, platform, pubkey and displays always come first, and the
    // mode decides what follows.
    const std::string head = R"({"v":1,"platform":"macos","pubkey":")" + pubkey + "\"," + displays;
    struct Case {
        const char* name;
        HelloPayload::Mode mode;
        std::string expected;
    };
    // Enrolled puts host before agent_version, while enrolling puts enrolment_code after it;
    // anonymous carries neither key. Non-ASCII names and the slash are written raw, and a
    // whole-number scale keeps its .0.
    const Case cases[] = {
        {"anonymous", HelloPayload::Anonymous{}, head + R"(,"agent_version":"0.1.0"})"},
        {"enrolling", HelloPayload::Enrolling{"042917"},
         head + R"(,"agent_version":"0.1.0","enrolment_code":"042917"})"},
        {"enrolled", HelloPayload::Enrolled{sampleHost()},
         head +
             R"(,"host":{"id":"6F1C2B3A-1111-4222-8333-944455556666",)"
             R"("identity":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",)"
             R"("nonce":"AAECAwQFBgcICQoLDA0ODw","ts":1765584000,"sig":")" +
             std::string(86, 's') +
             R"(","force_allowed":true,"name":"Poste/compta \"2\""},"agent_version":"0.1.0"})"},
    };
    for (const auto& c : cases) {
        HelloPayload hello = HelloPayload::make(c.mode, pubkey, sampleDisplays());
        Bytes wire = ProtoJSON::encode(hello);
        EXPECT_EQ(text(wire), c.expected) << c.name;
        HelloPayload back = ProtoJSON::decode<HelloPayload>(wire);
        EXPECT_EQ(back, hello) << c.name;
        // Decoding must recover the mode itself, not only fields that compare equal.
        EXPECT_EQ(back.mode(), c.mode) << c.name;
    }
}

TEST(HelloPayload, ModeRule) {
    HelloPayload hello = HelloPayload::make(HelloPayload::Anonymous{}, "k", {});
    // make fills the fixed fields itself; only the mode, the key and the displays come from the
    // caller.
    EXPECT_EQ(hello.v, 1);
    EXPECT_EQ(hello.platform, "macos");
    EXPECT_EQ(hello.agentVersion, "0.1.0");
    hello.enrolmentCode = "123456";
    hello.host = sampleHost();
    // Setting both optional members after make breaks the rule, and mode() reports it as a
    // HostError rather than a decode error.
    try {
        hello.mode();
        FAIL() << "both optional members accepted";
    } catch (const HostError& e) {
        EXPECT_EQ(e, HostError::exclusiveHelloFields());
        EXPECT_EQ(e.description(), "« enrolment_code » et « host » sont mutuellement exclusifs");
    }
    // Encoding leaves the rule to whoever builds the HELLO, and decoding does not apply it.
    HelloPayload back = ProtoJSON::decode<HelloPayload>(ProtoJSON::encode(hello));
    EXPECT_EQ(back, hello);
}

TEST(HelloPayload, NullOptionalMemberIsUnreadableButAbsentIsFine) {
    const std::string base =
        R"({"v":1,"platform":"macos","agent_version":"0.1.0","pubkey":"k","displays":[])";
    // A present null is refused with dataCorrupted and the bare key as path, unlike PeerPayload,
    // where null counts as absent.
    for (const char* key : {"host", "enrolment_code"}) {
        JSONDecodeError e = decodeError(
            [&] { ProtoJSON::decode<HelloPayload>(asBytes(base + ",\"" + key + "\":null}")); });
        EXPECT_EQ(e.kind(), JSONDecodeError::Case::dataCorrupted);
        EXPECT_EQ(e.path(), key);
        EXPECT_EQ(e.description(), std::string("champ « ") + key +
                                       " » nul : présent mais illisible, la connexion se ferme "
                                       "(§5 bis)");
    }
    // With both keys left out the HELLO decodes, and its mode is Anonymous.
    HelloPayload bare = ProtoJSON::decode<HelloPayload>(asBytes(base + "}"));
    EXPECT_FALSE(bare.host);
    EXPECT_FALSE(bare.enrolmentCode);
    EXPECT_EQ(bare.mode(), HelloPayload::Mode(HelloPayload::Anonymous{}));
}

TEST(PeerPayload, OptionalMembersAbsentOrNull) {
    struct Case {
        const char* json;
        std::optional<bool> forced;
        std::optional<std::string> reason;
    };
    // Cases: both absent, both null, reversed key order with values, and forced false with no
    // reason; null and absent both decode to nullopt.
    const Case cases[] = {
        {R"({"session_id":"s","pubkey":"p","operator":"o"})", std::nullopt, std::nullopt},
        {R"({"session_id":"s","pubkey":"p","operator":"o","forced":null,"reason":null})",
         std::nullopt, std::nullopt},
        {R"({"reason":"panne","forced":true,"operator":"o","pubkey":"p","session_id":"s"})", true,
         "panne"},
        {R"({"session_id":"s","pubkey":"p","operator":"o","forced":false})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        PeerPayload p = ProtoJSON::decode<PeerPayload>(asBytes(c.json));
        EXPECT_EQ(p.sessionID, "s") << c.json;
        EXPECT_EQ(p.operatorName, "o") << c.json;
        EXPECT_EQ(p.forced, c.forced) << c.json;
        EXPECT_EQ(p.reason, c.reason) << c.json;
    }
    // Present optional members must still have their type.
    for (const char* json : {R"({"session_id":"s","pubkey":"p","operator":"o","forced":"yes"})",
                             R"({"session_id":"s","pubkey":"p","operator":"o","reason":7})"}) {
        // A wrong type on an optional member is typeMismatch; it is not treated as absent.
        EXPECT_EQ(decodeError([&] { ProtoJSON::decode<PeerPayload>(asBytes(json)); }).kind(),
                  JSONDecodeError::Case::typeMismatch)
            << json;
    }
}

TEST(PeerPayload, DisplayTexts) {
    PeerPayload p;
    // Only controls, blanks and U+202E: after sanitizing nothing is left, so the placeholder text
    // is shown.
    p.operatorName = "\x01\x02 \t\n\u202E  ";
    EXPECT_EQ(p.operatorForDisplay(), "(nom non communiqué)");
    // 100 ASCII letters are cut to 64.
    p.operatorName = std::string(100, 'm');
    EXPECT_EQ(p.operatorForDisplay(), std::string(64, 'm'));
    // The surrounding spaces and the U+202E are removed, and the middle dot U+00B7 is dropped as
    // well, joining the two names.
    p.operatorName = " Claire\u00B7Martin\u202E ";
    EXPECT_EQ(p.operatorForDisplay(), "ClaireMartin");

    // reason is still unset from default construction, so there is nothing to display.
    EXPECT_EQ(p.reasonForDisplay(), std::nullopt);
    // A reason that sanitizes to nothing gives nullopt, not an empty string or a placeholder.
    p.reason = "\u202E \u202E ";
    EXPECT_EQ(p.reasonForDisplay(), std::nullopt);
    // The leading spaces and the trailing newline are trimmed; the inner spaces and the slash
    // stay.
    p.reason = "  serveur / paie bloqué\n";
    EXPECT_EQ(p.reasonForDisplay(), "serveur / paie bloqué");
    // DEL (0x7F) is removed too, leaving an empty string.
    EXPECT_EQ(PeerPayload::sanitizedForDisplay("\x7F"), "");
}

TEST(SessionPayload, WellFormedCode) {
    struct Case {
        const char* code;
        bool ok;
    };
    // Only exactly six ASCII digits pass. Leading zeros are fine; digits from other scripts,
    // signs, spaces and letters fail.
    const Case cases[] = {
        {"000123", true},        {"987654", true},  {"12345", false},
        {"1234567", false},      {"123 56", false}, {"", false},
        {"+12345", false},       {"12345a", false}, {"١٢٣٤٥٦", false},  // Arabic-Indic
        {"１２３４５６", false},                                        // full-width digits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SessionPayload::isWellFormedCode(c.code), c.ok) << c.code;
        // The member check must agree with the static one for the same code.
        SessionPayload s{"id", c.code, 600};
        EXPECT_EQ(s.hasWellFormedCode(), c.ok) << c.code;
    }
}

TEST(ProtoJSON, RecordsRoundTripWithTableKeyOrder) {
    // The values mix a slash, non-ASCII text and U+202E, and the expected output shows these are
    // written raw, not escaped.
    PeerPayload peer{"sid/1", "pk", "Zoé \u202E", true, "ré/seau"};
    MediaConfigPayload media{"avc1.4D0028", 1920, 1200, 2.0, 724042646, "AAEC-_"};
    SetQualityPayload quality{4000000, 30};
    // 1 << 20 encodes as 1048576.
    StatsPayload stats{42, 1 << 20, 2500000, 29, 3};
    SessionPayload session{"0b5e6c1e-7f1a-4a8e-9b51-0ad7c1f2e3d4", "004217", 600};

    EXPECT_EQ(text(ProtoJSON::encode(peer)),
              R"({"session_id":"sid/1","pubkey":"pk","operator":"Zoé )"
              "\u202E"
              R"(","forced":true,"reason":"ré/seau"})");
    EXPECT_EQ(text(ProtoJSON::encode(media)),
              R"({"codec":"avc1.4D0028","width":1920,"height":1200,"scale":2.0,)"
              R"("display":724042646,"avcc":"AAEC-_"})");
    EXPECT_EQ(text(ProtoJSON::encode(quality)), R"({"max_bitrate":4000000,"max_fps":30})");
    EXPECT_EQ(text(ProtoJSON::encode(stats)),
              R"({"rtt_ms":42,"queue_bytes":1048576,"bitrate":2500000,"fps":29,"dropped":3})");
    EXPECT_EQ(text(ProtoJSON::encode(session)),
              R"({"session_id":"0b5e6c1e-7f1a-4a8e-9b51-0ad7c1f2e3d4","code":"004217",)"
              R"("expires_in":600})");
    // Unset optional members are left out of the output entirely rather than written as null.
    EXPECT_EQ(text(ProtoJSON::encode(PeerPayload{"s", "p", "o", {}, {}})),
              R"({"session_id":"s","pubkey":"p","operator":"o"})");

    EXPECT_EQ(ProtoJSON::decode<PeerPayload>(ProtoJSON::encode(peer)), peer);
    EXPECT_EQ(ProtoJSON::decode<MediaConfigPayload>(ProtoJSON::encode(media)), media);
    EXPECT_EQ(ProtoJSON::decode<SetQualityPayload>(ProtoJSON::encode(quality)), quality);
    EXPECT_EQ(ProtoJSON::decode<StatsPayload>(ProtoJSON::encode(stats)), stats);
    EXPECT_EQ(ProtoJSON::decode<SessionPayload>(ProtoJSON::encode(session)), session);
    HostAttestation host = sampleHost();
    EXPECT_EQ(ProtoJSON::decode<HostAttestation>(ProtoJSON::encode(host)), host);
}

TEST(ProtoJSON, ReadingIsLenientOnlyWhereHarmless) {
    // Key order, white space, unknown keys, escapes and whole-number limits.
    SetQualityPayload q = ProtoJSON::decode<SetQualityPayload>(
        asBytes("\xEF\xBB\xBF { \"max_fps\" : 15 ,\n \"extra\": {\"a\":[1]}, "
                "\"max_bitrate\": 9223372036854775807 }"));
    EXPECT_EQ(q.maxFPS, 15);
    EXPECT_EQ(q.maxBitrate, std::numeric_limits<std::int64_t>::max());
    // The smallest int64 is accepted too, so the whole signed 64-bit range reads without loss.
    StatsPayload s = ProtoJSON::decode<StatsPayload>(asBytes(
        R"({"rtt_ms":-9223372036854775808,"queue_bytes":0,"bitrate":0,"fps":0,"dropped":0})"));
    EXPECT_EQ(s.rttMS, std::numeric_limits<std::int64_t>::min());
    SessionPayload session = ProtoJSON::decode<SessionPayload>(
        asBytes(R"({"session_id":"a\/b\u00e9","code":"123456","expires_in":5})"));
    EXPECT_EQ(session.sessionID, "a/bé");
    // A whole number is a valid "number".
    MediaConfigPayload m = ProtoJSON::decode<MediaConfigPayload>(
        asBytes(R"({"codec":"c","width":1,"height":1,"scale":2,"display":0,"avcc":""})"));
    EXPECT_EQ(m.scale, 2.0);
}

// An integer member takes a whole number however it is written; a fraction, a string or a
// whole number past the signed 64-bit range is refused.
TEST(ProtoJSON, IntegerMembersTakeWholeNumbersInAnyNotation) {
    // Exactly one of value and error is set: value for an accepted spelling, error for the
    // expected failure kind.
    struct Case {
        const char* written;
        std::optional<std::int64_t> value;
        std::optional<JSONDecodeError::Case> error;
    };
    using E = JSONDecodeError::Case;
    // Exponents and a zero fraction still name whole numbers: 6e2 and 6.0E+2 read as 600 and -0.0
    // as 0. The bounds are exact: -9223372036854775808.0 is int64's minimum and passes, while
    // 9223372036854775808.0 is one above its maximum and is outOfRange, like 1e300 and -1e19.
    // 6.005e2 = 600.5 is a fraction and so typeMismatch.
    const Case cases[] = {
        {"600", 600, {}},
        {"600.0", 600, {}},
        {"6e2", 600, {}},
        {"6.0E+2", 600, {}},
        {"-0.0", 0, {}},
        {"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min(), {}},
        {"600.5", {}, E::typeMismatch},
        {"6.005e2", {}, E::typeMismatch},
        {"\"600\"", {}, E::typeMismatch},
        {"9223372036854775808.0", {}, E::outOfRange},
        {"1e300", {}, E::outOfRange},
        {"-1e19", {}, E::outOfRange},
    };
    for (const auto& c : cases) {
        // The value is spliced in as raw text so that its exact notation reaches the decoder.
        const std::string doc =
            std::string(R"({"session_id":"s","code":"123456","expires_in":)") + c.written + "}";
        if (c.value) {
            SessionPayload session;
            ASSERT_NO_THROW(session = ProtoJSON::decode<SessionPayload>(asBytes(doc))) << doc;
            EXPECT_EQ(session.expiresIn, *c.value) << doc;
        } else {
            JSONDecodeError e =
                decodeError([&] { ProtoJSON::decode<SessionPayload>(asBytes(doc)); });
            EXPECT_EQ(e.kind(), *c.error) << doc;
            // Either failure kind names the member, so the path is expires_in in every failing
            // case.
            EXPECT_EQ(e.path(), "expires_in") << doc;
        }
    }
}

// Every decoder: each required key missing, null, or of another JSON type fails and names it.
TEST(ProtoJSON, EveryRequiredMemberIsChecked) {
    // A valid document for one decoder, a callable decoding into that record, and the keys that
    // may be absent or null.
    struct Record {
        const char* name;
        std::string valid;
        std::function<void(ByteView)> decode;
        std::vector<std::string> optionalKeys;
    };
    // The hello document has no host or enrolment_code, so those optional keys are not walked
    // here; the host document is produced by encoding sampleHost.
    const Record records[] = {
        {"hello",
         R"({"v":1,"platform":"macos","pubkey":"k","displays":[],"agent_version":"0.1.0"})",
         [](ByteView b) { ProtoJSON::decode<HelloPayload>(b); },
         {}},
        {"display",
         R"({"id":1,"w":2,"h":3,"scale":1.5,"name":"n"})",
         [](ByteView b) { ProtoJSON::decode<DisplayDescriptor>(b); },
         {}},
        {"host",
         text(ProtoJSON::encode(sampleHost())),
         [](ByteView b) { ProtoJSON::decode<HostAttestation>(b); },
         {}},
        {"session",
         R"({"session_id":"s","code":"123456","expires_in":600})",
         [](ByteView b) { ProtoJSON::decode<SessionPayload>(b); },
         {}},
        {"peer",
         R"({"session_id":"s","pubkey":"p","operator":"o","forced":true,"reason":"r"})",
         [](ByteView b) { ProtoJSON::decode<PeerPayload>(b); },
         {"forced", "reason"}},
        {"media",
         R"({"codec":"c","width":1,"height":2,"scale":1.0,"display":3,"avcc":"a"})",
         [](ByteView b) { ProtoJSON::decode<MediaConfigPayload>(b); },
         {}},
        {"quality",
         R"({"max_bitrate":1,"max_fps":2})",
         [](ByteView b) { ProtoJSON::decode<SetQualityPayload>(b); },
         {}},
        {"stats",
         R"({"rtt_ms":1,"queue_bytes":2,"bitrate":3,"fps":4,"dropped":5})",
         [](ByteView b) { ProtoJSON::decode<StatsPayload>(b); },
         {}},
    };
    for (const auto& r : records) {
        // ordered_json keeps the valid document's key order, so each mutated dump differs from it
        // only in the key under test.
        const auto valid = nlohmann::ordered_json::parse(r.valid);
        // The untouched document must decode; otherwise none of the failures below would show
        // anything about the mutated key.
        ASSERT_NO_THROW(r.decode(asBytes(r.valid))) << r.name;
        for (const auto& [key, value] : valid.items()) {
            const std::string where = std::string(r.name) + "." + key;
            // Keys listed as optional decode when absent or null, so only the wrong-type checks
            // apply to them.
            bool optional = std::find(r.optionalKeys.begin(), r.optionalKeys.end(), key) !=
                            r.optionalKeys.end();
            // Serializes the mutated document and returns the error that decoding it must throw.
            auto run = [&](const nlohmann::ordered_json& doc) {
                std::string s = doc.dump();
                return decodeError([&] { r.decode(asBytes(s)); });
            };
            auto without = valid;
            without.erase(key);
            auto withNull = valid;
            // Assigning nullptr keeps the key but sets its value to JSON null.
            withNull[key] = nullptr;
            if (!optional) {
                JSONDecodeError missing = run(without);
                EXPECT_EQ(missing.kind(), JSONDecodeError::Case::missingKey) << where;
                EXPECT_EQ(missing.path(), key) << where;
                // The French message quotes the key, e.g. clé « rtt_ms » absente.
                EXPECT_EQ(missing.description(), "clé « " + key + " » absente") << where;
                JSONDecodeError null = run(withNull);
                EXPECT_EQ(null.kind(), JSONDecodeError::Case::nullValue) << where;
                EXPECT_EQ(null.path(), key) << where;
            }
            // Another JSON type: an array for everything, and per-type near misses.
            std::vector<nlohmann::ordered_json> wrong = {value.is_array()
                                                             ? nlohmann::ordered_json::object()
                                                             : nlohmann::ordered_json::array()};
            if (value.is_string()) {
                wrong.push_back(12);
            } else if (value.is_number_integer()) {
                // Integer members refuse the string 12, the fraction 1.5 and true.
                wrong.push_back("12");
                wrong.push_back(1.5);
                wrong.push_back(true);
            } else if (value.is_number_float()) {
                // A float member gets only a string: a whole number such as 12 is a valid number,
                // so it is no near miss here.
                wrong.push_back("1.5");
            } else if (value.is_boolean()) {
                // A boolean member refuses 1 and the string true.
                wrong.push_back(1);
                wrong.push_back("true");
            }
            for (const auto& w : wrong) {
                auto doc = valid;
                doc[key] = w;
                JSONDecodeError e = run(doc);
                EXPECT_EQ(e.kind(), JSONDecodeError::Case::typeMismatch) << where << " = " << w;
                EXPECT_EQ(e.path(), key) << where;
            }
        }
    }
}

TEST(ProtoJSON, DecodeErrorsOfDocumentsAndNesting) {
    using Decode = void (*)(ByteView);
    // Captureless lambdas convert to plain function pointers, so each case can hold its decoder as
    // a Decode.
    const Decode asQuality = [](ByteView b) { ProtoJSON::decode<SetQualityPayload>(b); };
    const Decode asDisplay = [](ByteView b) { ProtoJSON::decode<DisplayDescriptor>(b); };
    const Decode asHello = [](ByteView b) { ProtoJSON::decode<HelloPayload>(b); };
    const std::string hello =
        R"({"v":1,"platform":"macos","pubkey":"k","agent_version":"0.1.0","displays":)";
    struct Case {
        const char* name;
        Decode decode;
        std::string json;
        JSONDecodeError::Case kind;
        std::string path;
    };
    // Syntax errors (including invalid UTF-8 and a lone surrogate escape) and errors at the root
    // carry an empty path. Member errors carry the path, indexed for array elements, as in
    // displays[1] or displays[0].name. The huge-exponent case is outOfRange with an empty path
    // rather than scale.
    const Case cases[] = {
        {"empty", asQuality, "", JSONDecodeError::Case::syntax, ""},
        {"truncated", asQuality, R"({"max_bitrate":1,)", JSONDecodeError::Case::syntax, ""},
        {"trailing garbage", asQuality, R"({"max_bitrate":1,"max_fps":2} x)",
         JSONDecodeError::Case::syntax, ""},
        {"invalid UTF-8", asQuality, "{\"max_bitrate\":1,\"max_fps\":2,\"x\":\"\xC3\x28\"}",
         JSONDecodeError::Case::syntax, ""},
        {"lone surrogate escape", asQuality, R"({"max_bitrate":1,"max_fps":2,"x":"\ud800"})",
         JSONDecodeError::Case::syntax, ""},
        {"root array", asQuality, "[]", JSONDecodeError::Case::typeMismatch, ""},
        {"root null", asQuality, "null", JSONDecodeError::Case::nullValue, ""},
        {"above int64", asQuality, R"({"max_bitrate":9223372036854775808,"max_fps":2})",
         JSONDecodeError::Case::outOfRange, "max_bitrate"},
        {"huge exponent", asDisplay, R"({"id":1,"w":2,"h":3,"scale":1e400,"name":"n"})",
         JSONDecodeError::Case::outOfRange, ""},
        {"displays not array", asHello, hello + "{}}", JSONDecodeError::Case::typeMismatch,
         "displays"},
        {"display not object", asHello, hello + R"([{"id":1,"w":2,"h":3,"scale":1,"name":"a"},7]})",
         JSONDecodeError::Case::typeMismatch, "displays[1]"},
        {"display member", asHello, hello + R"([{"id":1,"w":2,"h":3,"scale":1}]})",
         JSONDecodeError::Case::missingKey, "displays[0].name"},
        {"host not object", asHello, hello + R"([],"host":"x"})",
         JSONDecodeError::Case::typeMismatch, "host"},
        {"host member", asHello, hello + R"([],"host":{"id":"x"}})",
         JSONDecodeError::Case::missingKey, "host.identity"},
        {"enrolment code type", asHello, hello + R"([],"enrolment_code":123456})",
         JSONDecodeError::Case::typeMismatch, "enrolment_code"},
    };
    for (const auto& c : cases) {
        JSONDecodeError e = decodeError([&] { c.decode(asBytes(c.json)); });
        // The description is printed on failure to show what was actually reported.
        EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.description();
        EXPECT_EQ(e.path(), c.path) << c.name;
        EXPECT_FALSE(e.description().empty()) << c.name;
    }
    // With a path the message names the key; with an empty path it refers to the whole document.
    EXPECT_EQ(JSONDecodeError::typeMismatch("displays[1]", "objet").description(),
              "clé « displays[1] » : objet attendu");
    EXPECT_EQ(JSONDecodeError::typeMismatch("", "objet").description(),
              "document JSON : objet attendu");
}

// Received documents are bounded by the frame size, not by their shape.
TEST(ProtoJSON, HostileShapesFailCleanlyOrDecode) {
    const std::string tail = R"("max_bitrate":1,"max_fps":2})";
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Deep nesting under an unknown key, then more keys.
    std::string atLimit = "{\"x\":" + nested(ProtoJSON::maxDepth - 1) + "," + tail;
    EXPECT_EQ(ProtoJSON::decode<SetQualityPayload>(asBytes(atLimit)).maxFPS, 2);
    // With maxDepth arrays the last bracket opens level 513. Its offset is 5 for the prefix {"x":
    // plus 511 earlier brackets, giving byte 516. The four-million-deep case fails at that same
    // bracket, so its text is identical.
    for (std::size_t depth : {ProtoJSON::maxDepth, std::size_t{4000000}}) {
        std::string deep = "{\"x\":" + nested(depth) + "," + tail;
        JSONDecodeError e =
            decodeError([&] { ProtoJSON::decode<SetQualityPayload>(asBytes(deep)); });
        EXPECT_EQ(e.kind(), JSONDecodeError::Case::syntax);
        EXPECT_EQ(e.description(), "JSON trop imbriqué : plus de 512 niveaux (octet 516)");
    }
    // Brackets inside strings, escaped quotes included, are not nesting.
    std::string quoted = "{\"x\":\"\\\"" + std::string(1000, '[') + "\"," + tail;
    EXPECT_EQ(ProtoJSON::decode<SetQualityPayload>(asBytes(quoted)).maxBitrate, 1);
    // Many keys: each member read once, duplicates keep the last value.
    std::string wide = "{";
    // Fifty thousand unknown keys, each holding a one-element array, come before the real members.
    for (int i = 0; i < 50000; ++i) {
        wide += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
    }
    wide += R"("max_fps":7,)" + tail;
    SetQualityPayload q = ProtoJSON::decode<SetQualityPayload>(asBytes(wide));
    // max_fps appears twice, 7 and then 2 from the tail, and the later value wins.
    EXPECT_EQ(q.maxFPS, 2);
}

TEST(ProtoJSON, WritingStringsAndNumbers) {
    // The name packs a slash, quotes, a backslash, control byte 0x01 and the lone byte 0xFF, which
    // is not valid UTF-8 and comes out as EF BF BD, the UTF-8 form of U+FFFD.
    DisplayDescriptor d{7, 10, 20, 1.0, "a/b \"c\" \\ \x01 \xFF"};
    // Slashes bare, quotes and backslashes escaped, controls escaped, invalid UTF-8 repaired.
    EXPECT_EQ(text(ProtoJSON::encode(d)),
              "{\"id\":7,\"w\":10,\"h\":20,\"scale\":1.0,"
              "\"name\":\"a/b \\\"c\\\" \\\\ \\u0001 \xEF\xBF\xBD\"}");
    // NaN and infinity cannot be written as JSON numbers, so encoding throws JSONEncodeError for
    // both records; the negation also covers negative infinity.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        d.scale = bad;
        EXPECT_THROW(ProtoJSON::encode(d), JSONEncodeError);
        MediaConfigPayload m;
        m.scale = -bad;
        EXPECT_THROW(ProtoJSON::encode(m), JSONEncodeError);
    }
}

TEST(HostError, FrenchTexts) {
    EXPECT_EQ(HostError::malformed("nonce").description(),
              "champ « nonce » illisible dans l'attestation du poste");
    EXPECT_EQ(HostError::nameTooLong(65536).description(),
              "nom de poste trop long : 65536 octets, maximum 65535");
    // Errors compare by their content: the same field name is equal and a different one is not.
    EXPECT_EQ(HostError::malformed("nonce"), HostError::malformed("nonce"));
    EXPECT_NE(HostError::malformed("nonce"), HostError::malformed("sig"));
    // byteCount returns the length the error was built with.
    EXPECT_EQ(HostError::nameTooLong(65536).byteCount(), 65536u);
}

}  // namespace
}  // namespace vazodizovo

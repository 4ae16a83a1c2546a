// The enrolment bodies, the judgement of the service's answers and the failure texts.
#include <gtest/gtest.h>

#include <string>

#include "core/identity/enrolment_api_http.hpp"
#include "core/identity/enrolment_failure.hpp"
#include "core/identity/enrolment_records.hpp"
#include "core/identity/secret_store.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {
namespace {

// Turns encoded JSON bytes back into text so whole bodies can be compared with string literals.
std::string jsonText(const Bytes& b) {
    return std::string(asChars(b));
}

// Runs f and returns the EnrolmentFailure it throws. If f returns normally, the test is marked
// failed and a refused failure is returned so the caller still has a value to check. Other
// exception types are not caught and leave the test.
template <class F>
EnrolmentFailure failureOf(F&& f) {
    try {
        f();
    } catch (const EnrolmentFailure& failure) {
        return failure;
    }
    ADD_FAILURE() << "no EnrolmentFailure thrown";
    return EnrolmentFailure::refused();
}

// Every field is set, and the name holds a slash, so one value checks key order, slash escaping
// and the force flag together.
EnrolmentCompletion sampleCompletion() {
    EnrolmentCompletion c;
    c.code = "483921";
    c.identity = "aWQ";
    c.name = "Poste/accueil";
    c.sig = "c2ln";
    c.sessionID = "5f0c6b7e-3a1d-4e8f-9b2a-0c1d2e3f4a5b";
    c.forceAllowed = true;
    return c;
}

TEST(EnrolmentRecords, keysInWireOrderWithSlashesBare) {
    auto completion = sampleCompletion();
    // The expected text fixes the key order as code, identity, name, sig, session_id,
    // force_allowed, and keeps "/" unescaped.
    EXPECT_EQ(jsonText(ProtoJSON::encode(completion)),
              R"({"code":"483921","identity":"aWQ","name":"Poste/accueil","sig":"c2ln",)"
              R"("session_id":"5f0c6b7e-3a1d-4e8f-9b2a-0c1d2e3f4a5b","force_allowed":true})");
    // The expected text shows the withdrawal keeping the completion's fields and adding host_id
    // just before session_id.
    auto withdrawal = EnrolmentWithdrawal::from(completion, "host-1");
    EXPECT_EQ(jsonText(ProtoJSON::encode(withdrawal)),
              R"({"code":"483921","identity":"aWQ","name":"Poste/accueil","sig":"c2ln",)"
              R"("host_id":"host-1","session_id":"5f0c6b7e-3a1d-4e8f-9b2a-0c1d2e3f4a5b",)"
              R"("force_allowed":true})");
    // Round trips: decoding what was encoded must give back an equal record, for both types.
    EXPECT_EQ(ProtoJSON::decode<EnrolmentWithdrawal>(ProtoJSON::encode(withdrawal)), withdrawal);
    EXPECT_EQ(ProtoJSON::decode<EnrolmentCompletion>(ProtoJSON::encode(completion)), completion);
    // A slash in host_id is also written bare.
    EXPECT_EQ(jsonText(ProtoJSON::encode(HostIdentityAnnouncement{"h/1", "key"})),
              R"({"host_id":"h/1","identity":"key"})");
}

TEST(EnrolmentRecords, acceptanceIsDecodedStrictly) {
    struct Case {
        const char* body;
        bool ok;
    };
    // Rules this table sets: host_id must be a string and force_allowed a boolean, and both are
    // required. The tenant fields may be absent but must be strings when present. Unknown keys
    // such as "extra" are ignored. Null, a number for a string, "true" or 1 for a boolean, an
    // array at the top and an empty body all fail.
    const Case cases[] = {
        {R"({"host_id":"h","tenant_id":"t","tenant_name":"Acme","force_allowed":false})", true},
        {R"({"host_id":"h","force_allowed":true,"extra":[1]})", true},
        {R"({"host_id":"h"})", false},
        {R"({"force_allowed":true})", false},
        {R"({"host_id":7,"force_allowed":true})", false},
        {R"({"host_id":"h","force_allowed":"true"})", false},
        {R"({"host_id":"h","force_allowed":1})", false},
        {R"({"host_id":"h","tenant_id":3,"force_allowed":true})", false},
        {R"({"host_id":null,"force_allowed":true})", false},
        {R"(["host_id"])", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        bool decoded = true;
        // Only JSONDecodeError counts as a refusal; any other exception escapes and fails the
        // test.
        try {
            ProtoJSON::decode<EnrolmentAcceptance>(asBytes(c.body));
        } catch (const JSONDecodeError&) {
            decoded = false;
        }
        EXPECT_EQ(decoded, c.ok);
    }
    auto a = ProtoJSON::decode<EnrolmentAcceptance>(asBytes(cases[0].body));
    EXPECT_EQ(a, (EnrolmentAcceptance{"h", "t", "Acme", false}));
    auto b = ProtoJSON::decode<EnrolmentAcceptance>(asBytes(cases[1].body));
    // Absent tenant fields decode as empty optionals, not as empty strings.
    EXPECT_FALSE(b.tenantID);
    EXPECT_FALSE(b.tenantName);
}

TEST(EnrolmentAnswers, everyCompletionStatus) {
    const std::string valid = R"({"host_id":"h1","tenant_name":"Acme","force_allowed":true})";
    // Both 200 and 201 are success answers for a completion.
    for (int status : {200, 201}) {
        auto a = HTTPEnrolmentAPI::completionFromAnswer(status, valid);
        EXPECT_EQ(a.hostID, "h1");
        EXPECT_EQ(a.tenantName, "Acme");
        EXPECT_TRUE(a.forceAllowed);
    }
    using C = EnrolmentFailure::Case;
    struct Case {
        int status;
        std::string body;
        C kind;
        std::string detail;
    };
    // A 300-byte 400 body; the expected detail keeps only its first 200 bytes.
    const std::string long400(300, 'x');
    // How statuses map to cases: a 200 or 201 body that won't decode is unreadable, with the body
    // in the detail (the first one lacks force_allowed). 400 is rejected and carries the excerpt,
    // which may be empty. 404, 409, 429 and 503 each have their own case. Every other status,
    // including 0, is unreadable with "statut N".
    const Case cases[] = {
        {200, R"({"host_id":"h1"})", C::unreadable, R"(corps de réponse : {"host_id":"h1"})"},
        {201, "pas du JSON", C::unreadable, "corps de réponse : pas du JSON"},
        {400, long400, C::rejected, std::string(200, 'x')},
        {400, "nom trop long", C::rejected, "nom trop long"},
        {400, "", C::rejected, ""},
        {404, "", C::refused, ""},
        {409, "", C::alreadyEnrolledElsewhere, ""},
        {429, "", C::rateLimited, ""},
        {503, "", C::unavailable, ""},
        {302, "", C::unreadable, "statut 302"},
        {204, "", C::unreadable, "statut 204"},
        {500, "", C::unreadable, "statut 500"},
        {0, "", C::unreadable, "statut 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto f = failureOf([&] { HTTPEnrolmentAPI::completionFromAnswer(c.status, c.body); });
        EXPECT_EQ(f.kind(), c.kind);
        EXPECT_EQ(f.detail(), c.detail);
    }
}

TEST(EnrolmentAnswers, excerptIsTwoHundredBytesWithInvalidUTF8Replaced) {
    // 199 ASCII bytes then "é": the cut falls inside it.
    std::string body = std::string(199, 'a') + "\xC3\xA9" + "tail";
    // The cut at 200 bytes keeps only 0xC3, the first byte of the two-byte "é". Alone it is
    // invalid, so it becomes one U+FFFD (EF BF BD), and "tail" is dropped.
    EXPECT_EQ(HTTPEnrolmentAPI::excerpt(body), std::string(199, 'a') + "\xEF\xBF\xBD");
    // A stray 0xFF in a short body is replaced the same way, with no cut.
    EXPECT_EQ(HTTPEnrolmentAPI::excerpt("ok\xFF"), "ok\xEF\xBF\xBD");
    // A 400 body holding an invalid two-byte sequence still gives a description that is valid
    // UTF-8.
    auto f = failureOf([&] { HTTPEnrolmentAPI::completionFromAnswer(400, "\xC0\xAF"); });
    EXPECT_TRUE(vazodizovo::text::isValidUTF8(f.description()));
}

TEST(EnrolmentAnswers, withdrawalAcceptsAnyTwoHundred) {
    // Any status from 200 to 299 passes. Statuses outside that range give unreadable, with the
    // method, path and status in the description.
    for (int status : {200, 202, 204, 299}) {
        EXPECT_NO_THROW(HTTPEnrolmentAPI::withdrawalFromAnswer(status)) << status;
    }
    for (int status : {199, 300, 302, 404, 500}) {
        auto f = failureOf([&] { HTTPEnrolmentAPI::withdrawalFromAnswer(status); });
        EXPECT_EQ(f.kind(), EnrolmentFailure::Case::unreadable);
        EXPECT_EQ(f.description(), "réponse hors contrat : POST /api/enrolment/withdraw → statut " +
                                       std::to_string(status));
    }
}

TEST(EnrolmentAnswers, wholeResponsesAreReadWithTheirLimits) {
    // The body comes in two chunks with hex sizes: 0x10 = 16 bytes for {"host_id":"h2", and 0x16 =
    // 22 bytes for "force_allowed":false}, then the zero chunk.
    auto ok = HTTPEnrolmentAPI::completionFromResponse(
        asBytes("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                "Transfer-Encoding: chunked\r\n\r\n"
                "10\r\n{\"host_id\":\"h2\",\r\n16\r\n\"force_allowed\":false}\r\n0\r\n\r\n"));
    EXPECT_EQ(ok.hostID, "h2");

    // An HTTP/1.0 answer without Content-Length has its body read to the end of the data.
    auto eofBody = HTTPEnrolmentAPI::completionFromResponse(
        asBytes("HTTP/1.0 200 OK\r\n\r\n{\"host_id\":\"h3\",\"force_allowed\":true}"));
    EXPECT_EQ(eofBody.hostID, "h3");

    using C = EnrolmentFailure::Case;
    struct Case {
        std::string response;
        C kind;
        std::string description;
    };
    // The Content-Length is one byte over the limit, so the body is refused before it is read. The
    // expected text shows the limit as 1048576.
    const std::string huge =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(HTTPEnrolmentAPI::maxBodyBytes + 1) +
        "\r\n\r\n{";
    // Cases: a first line that isn't HTTP, and a 302 that is not followed. A declared length over
    // the limit. A Content-Length of 40 with fewer bytes present, which is transport, like empty
    // input. A 404 that is refused whatever its body. A chunk size that isn't hex.
    const Case cases[] = {
        {"SSH-2.0-OpenSSH\r\n\r\n", C::unreadable,
         "réponse hors contrat : réponse sans statut HTTP"},
        {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/ailleurs\r\n\r\n", C::unreadable,
         "réponse hors contrat : statut 302"},
        {huge, C::unreadable, "réponse hors contrat : corps de réponse de plus de 1048576 octets"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"host_id\"", C::transport, ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!", C::refused,
         "POST /api/enrolment/complete → 404 (code ou cérémonie non recevable)"},
        {"", C::transport, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", C::unreadable,
         "réponse hors contrat : corps de réponse mal formé"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response.substr(0, 40));
        auto f = failureOf([&] { HTTPEnrolmentAPI::completionFromResponse(asBytes(c.response)); });
        EXPECT_EQ(f.kind(), c.kind);
        // An empty expected description means only the kind is checked for that case.
        if (!c.description.empty()) {
            EXPECT_EQ(f.description(), c.description);
        }
    }
    // A withdrawal's body is not read: a huge one is no failure.
    EXPECT_NO_THROW(
        HTTPEnrolmentAPI::withdrawalFromResponse(asBytes("HTTP/1.1 204 No Content\r\n\r\n")));
    EXPECT_NO_THROW(HTTPEnrolmentAPI::withdrawalFromResponse(asBytes(huge)));
}

TEST(EnrolmentUrls, agentWebSocketToHttpEndpoint) {
    struct Case {
        const char* url;
        std::optional<std::string> expected;
    };
    // Rules: ws maps to http and wss to https, whatever the case. http and https are kept. Host
    // and port are kept, bracketed IPv6 included. Path, query and fragment are replaced by the
    // given path. Other schemes, an empty host, text that isn't a URL and a non-numeric port give
    // nullopt.
    const Case cases[] = {
        {"wss://relais.example:8443/ws/agent?x=1#frag",
         "https://relais.example:8443/api/enrolment/complete"},
        {"WS://127.0.0.1:9000/ws/agent", "http://127.0.0.1:9000/api/enrolment/complete"},
        {"wss://[::1]:9443/ws/agent", "https://[::1]:9443/api/enrolment/complete"},
        {"wss://relais.example", "https://relais.example/api/enrolment/complete"},
        {"https://relais.example/autre", "https://relais.example/api/enrolment/complete"},
        {"HTTP://relais.example/autre", "http://relais.example/api/enrolment/complete"},
        {"ftp://relais.example/ws/agent", std::nullopt},
        {"FTP://relais.example/ws/agent", std::nullopt},
        {"wss:///ws/agent", std::nullopt},
        {"pas une adresse", std::nullopt},
        {"wss://relais.example:port/ws", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(HTTPEnrolmentAPI::forAgentWebSocket(c.url, HTTPEnrolmentAPI::completePath),
                  c.expected);
    }
}

TEST(EnrolmentUrls, withdrawalEndpointDerivedFromCompletion) {
    // The withdraw endpoint swaps the completion path for the withdraw path and drops the query
    // and fragment.
    HTTPEnrolmentAPI derived("https://relais.example:8443/api/enrolment/complete?t=1#f");
    EXPECT_EQ(derived.withdrawEndpoint(), "https://relais.example:8443/api/enrolment/withdraw");
    // An explicit withdraw URL wins over derivation.
    HTTPEnrolmentAPI given("http://a/complete", std::string("http://b/withdraw"));
    EXPECT_EQ(given.withdrawEndpoint(), "http://b/withdraw");
    // A completion URL that can't be parsed is used unchanged as the withdraw endpoint.
    HTTPEnrolmentAPI unusable("nimporte quoi");
    EXPECT_EQ(unusable.withdrawEndpoint(), "nimporte quoi");
    EXPECT_EQ(derived.session().timeout, std::chrono::seconds(60));
}

TEST(EnrolmentFailureTexts, everyCase) {
    auto storeError = std::make_exception_ptr(SecretStoreError::corrupted("host-enrolment"));
    // The store error's text comes from describeError, so the expected strings follow its wording
    // instead of restating it.
    const std::string storeText = describeError(storeError);
    auto withdrawalError = std::make_exception_ptr(
        EnrolmentFailure::unreadable("POST /api/enrolment/withdraw → statut 500"));
    const std::string unavailableText =
        "Notre service ne répond pas pour le moment, le rattachement n'a pas eu lieu et rien n'a "
        "été enregistré. Réessayez dans quelques minutes.";
    struct Case {
        EnrolmentFailure failure;
        std::string client;
        std::string description;
    };
    // A missing cause is shown as "-". The third argument of pinnedButNotStored tells whether the
    // withdrawal succeeded. An empty host id is shown as "(identifiant non communiqué)" in both
    // texts.
    const Case cases[] = {
        {EnrolmentFailure::sessionLost(),
         "Le rattachement de ce poste n'a pas abouti : la connexion s'est arrêtée avant la fin. "
         "Rien n'a été enregistré. Rappelez votre interlocuteur, il vous donnera un nouveau code.",
         "séance de cérémonie fermée : -"},
        {EnrolmentFailure::sessionLost(std::make_exception_ptr(NetworkError("lien coupé"))),
         "Le rattachement de ce poste n'a pas abouti : la connexion s'est arrêtée avant la fin. "
         "Rien n'a été enregistré. Rappelez votre interlocuteur, il vous donnera un nouveau code.",
         "séance de cérémonie fermée : lien coupé"},
        {EnrolmentFailure::rejected("nom refusé"),
         "Le rattachement a été refusé : le nom donné à ce poste n'a pas été accepté. Réessayez "
         "avec un nom plus court, ou rappelez votre interlocuteur.",
         "POST /api/enrolment/complete → 400 : nom refusé"},
        {EnrolmentFailure::transport(std::make_exception_ptr(NetworkError("délai dépassé"))),
         unavailableText, "transport : délai dépassé"},
        {EnrolmentFailure::unavailable(), unavailableText, "POST /api/enrolment/complete → 503"},
        {EnrolmentFailure::unreadable("statut 302"),
         "Notre service a répondu quelque chose que ce programme ne comprend pas, le "
         "rattachement n'a pas eu lieu. Rappelez votre interlocuteur : il vous indiquera la "
         "version à installer.",
         "réponse hors contrat : statut 302"},
        {EnrolmentFailure::pinnedButNotStored("h-42", storeError, true),
         "Ce poste a bien été rattaché chez votre interlocuteur, mais votre Mac n'a pas pu "
         "conserver la clé qui va avec : le rattachement aurait été inutilisable. Nous l'avons "
         "donc annulé de l'autre côté, et il ne reste rien. Rappelez votre interlocuteur, il vous "
         "donnera un nouveau code.",
         "clé ÉPINGLÉE côté relais (host_id h-42) puis rangement local en échec : " + storeText +
             " — dépose réussie, l'épinglage est défait"},
        {EnrolmentFailure::pinnedButNotStored("h-42", storeError, false, withdrawalError),
         "Ce poste a bien été rattaché chez votre interlocuteur, mais votre Mac n'a pas pu "
         "conserver la clé qui va avec : ce rattachement est inutilisable, et nous n'avons pas "
         "réussi à l'annuler de l'autre côté. Rappelez votre interlocuteur et demandez-lui de "
         "RETIRER de sa liste le poste portant l'identifiant h-42 — sans quoi il y restera pour "
         "rien.",
         "clé ÉPINGLÉE côté relais (host_id h-42) puis rangement local en échec : " + storeText +
             " — dépose EN ÉCHEC : réponse hors contrat : POST /api/enrolment/withdraw → statut "
             "500 — le poste reste dans la liste du tenant"},
        {EnrolmentFailure::pinnedButNotStored("", storeError, false),
         "Ce poste a bien été rattaché chez votre interlocuteur, mais votre Mac n'a pas pu "
         "conserver la clé qui va avec : ce rattachement est inutilisable, et nous n'avons pas "
         "réussi à l'annuler de l'autre côté. Rappelez votre interlocuteur et demandez-lui de "
         "RETIRER de sa liste le poste portant l'identifiant (identifiant non communiqué) — sans "
         "quoi il y restera pour rien.",
         "clé ÉPINGLÉE côté relais (host_id (identifiant non communiqué)) puis rangement local en "
         "échec : " +
             storeText + " — dépose EN ÉCHEC : - — le poste reste dans la liste du tenant"},
        {EnrolmentFailure::refused(),
         "Ce code n'a pas été accepté. Il est peut-être périmé, ou déjà utilisé. Rappelez votre "
         "interlocuteur et demandez-lui un nouveau code.",
         "POST /api/enrolment/complete → 404 (code ou cérémonie non recevable)"},
        {EnrolmentFailure::alreadyEnrolledElsewhere(),
         "Ce poste est déjà rattaché à une autre entreprise. Il faut d'abord l'en retirer depuis "
         "ce poste — la commande « unenrol » — avant de le rattacher ici.",
         "POST /api/enrolment/complete → 409"},
        {EnrolmentFailure::rateLimited(),
         "Trop de tentatives en peu de temps. Patientez une minute, puis recommencez avec un "
         "nouveau code.",
         "POST /api/enrolment/complete → 429"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.failure.clientMessage(), c.client);
        // Passing true to clientMessage gives the same text as the default for every case here.
        EXPECT_EQ(c.failure.clientMessage(true), c.client);
        // description, technicalDetail and what() must all give the same text.
        EXPECT_EQ(c.failure.description(), c.description);
        EXPECT_EQ(c.failure.technicalDetail(), c.description);
        EXPECT_STREQ(c.failure.what(), c.description.c_str());
    }
    // A host id from outside is cleaned before it is shown.
    auto spoofed = EnrolmentFailure::pinnedButNotStored("h\u202E-9\n", storeError, false);
    EXPECT_NE(spoofed.clientMessage().find("l'identifiant h-9 — sans"), std::string::npos);
}

}  // namespace
}  // namespace vazodizovo

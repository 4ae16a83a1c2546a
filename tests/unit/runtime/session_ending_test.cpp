/*
 * Checks SessionEnding, the value that says why a session stopped: its person-facing message in an
 * anonymous and an enrolled variant, its technical detail, the close reason it puts on the wire,
 * and its equality. It then checks the three ways to build one. From a close reason; from a
 * relay's close code and optional reason text, where the text is normalised and searched before
 * the code is used; and from a captured exception, where protocol, tunnel, network and other
 * errors each land on their own case.
 */
#include "core/runtime/session_ending.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <stdexcept>
#include <system_error>

#include "core/protocol/proto_error.hpp"
#include "core/tunnel/tunnel_error.hpp"

namespace vazodizovo {
namespace {

using C = SessionEnding::Case;

// Messages that invite a restart end with one of these two, the enrolled one when clientMessage is
// given true; the other messages read the same in both variants.
const std::string kEnrolledSuffix = "il pourra relancer la séance quand vous voudrez.";
const std::string kAnonymousSuffix = "il vous donnera un nouveau code.";

// One expected row per case: both message variants, the technical detail, which also serves as
// description, and the wire reason, empty for endings that are never sent.
struct Texts {
    SessionEnding ending;
    std::string anonymous;  // clientMessage(false)
    std::string enrolled;   // clientMessage(true)
    std::string detail;
    std::optional<CloseReason> wire;
};

// Rows follow the order of SessionEnding::Case, which the test checks by index, so a new case must
// go here at its enum position.
std::vector<Texts> allTexts() {
    const std::string security =
        "Quelque chose d'anormal s'est produit sur la connexion et la séance a été arrêtée par "
        "sécurité. Personne ne voit plus votre écran. Rappelez votre interlocuteur sur son "
        "numéro habituel pour recommencer.";
    const std::string unknownPrefix =
        "La séance s'est arrêtée. Rappelez votre interlocuteur pour recommencer ; ";
    const std::string normal = "La séance est terminée. Vous pouvez refermer cette fenêtre.";
    const std::string expired =
        "La séance a duré plus longtemps que prévu et s'est arrêtée toute seule. Rappelez votre "
        "interlocuteur : ";
    const std::string byOperator =
        "Votre interlocuteur a mis fin à la séance. Si ce n'était pas prévu, rappelez-le : ";
    const std::string byClient =
        "La séance a été arrêtée depuis votre poste. Si ce n'était pas voulu, rappelez votre "
        "interlocuteur : ";
    const std::string mismatch =
        "Votre version d'OVANE Vozada et celle de votre interlocuteur ne s'entendent pas, la "
        "séance est arrêtée. Rappelez-le : il vous indiquera la version à installer.";
    const std::string relay =
        "Notre service d'assistance ne répond pas pour le moment, la séance est arrêtée. "
        "Patientez quelques minutes, puis rappelez votre interlocuteur pour recommencer.";
    // The fingerprint refusal is the only case whose two variants differ in wording rather than by
    // suffix.
    const std::string fingerprintEnrolled =
        "Vous avez refusé le partage de votre écran : la séance a été arrêtée immédiatement et "
        "personne n'a rien vu. C'est la bonne réaction si vous aviez le moindre doute. Rappelez "
        "votre interlocuteur sur son numéro habituel pour recommencer.";
    const std::string fingerprintAnonymous =
        "Vous avez indiqué que le code de vérification ne correspondait pas : la séance a été "
        "arrêtée immédiatement et personne n'a vu votre écran. C'est la bonne réaction. "
        "Rappelez votre interlocuteur sur son numéro habituel pour recommencer.";
    // Shared by both variants and given no suffix, like the security, mismatch, relay and network
    // texts.
    const std::string hostIdentity =
        "Ce Mac n'a pas été reconnu par notre service : la séance est arrêtée et personne n'a vu "
        "votre écran. Ce n'est pas une alerte de sécurité — le plus souvent, l'heure de votre "
        "Mac est décalée, ou ce poste a été retiré de la liste de votre entreprise. Vérifiez la "
        "date et l'heure, puis rappelez votre interlocuteur : il pourra vous redonner un code de "
        "rattachement.";
    const std::string consent =
        "Vous n'avez pas répondu à la demande d'accord : la séance a été arrêtée par précaution "
        "et personne n'a vu votre écran. Rappelez votre interlocuteur quand vous serez "
        "disponible : ";
    const std::string network =
        "La connexion à Internet a été perdue, la séance est arrêtée. Vérifiez votre connexion, "
        "puis rappelez votre interlocuteur pour recommencer.";
    // securityRefused and protocolMismatch both send protocolError, and expired and
    // consentTimedOut both send sessionExpired, so the wire reason alone does not tell those pairs
    // apart.
    return {
        {SessionEnding::securityRefused("x"), security, security,
         "trame refusée par le chiffrement : x", CloseReason::protocolError},
        {SessionEnding::unknown("y"), unknownPrefix + kAnonymousSuffix,
         unknownPrefix + kEnrolledSuffix, "cause non reconnue : y", std::nullopt},
        {SessionEnding::normal(), normal, normal, "fermeture propre", std::nullopt},
        {SessionEnding::expired(), expired + kAnonymousSuffix, expired + kEnrolledSuffix,
         "session expirée (§5, 4408 session_expired)", CloseReason::sessionExpired},
        {SessionEnding::closedByOperator(), byOperator + kAnonymousSuffix,
         byOperator + kEnrolledSuffix, "session close par l'opérateur (4001 operator_closed)",
         std::nullopt},
        {SessionEnding::closedByClient(), byClient + kAnonymousSuffix, byClient + kEnrolledSuffix,
         "session close par le poste client (4002 client_closed)", CloseReason::clientClosed},
        {SessionEnding::protocolMismatch(), mismatch, mismatch,
         "désaccord de protocole (4400 protocol_error)", CloseReason::protocolError},
        {SessionEnding::relayUnavailable(), relay, relay,
         "relais indisponible (4503 relay_unavailable)", std::nullopt},
        {SessionEnding::fingerprintRejected(), fingerprintAnonymous, fingerprintEnrolled,
         "empreinte refusée par le client (§5)", CloseReason::fingerprintRejected},
        {SessionEnding::hostIdentityRejected(), hostIdentity, hostIdentity,
         "identité de poste non reconnue (§5 bis)", CloseReason::hostIdentityRejected},
        {SessionEnding::consentTimedOut(), consent + kAnonymousSuffix, consent + kEnrolledSuffix,
         "aucune réponse à la porte de consentement (§5, fermé en 4408)",
         CloseReason::sessionExpired},
        {SessionEnding::networkLost(), network, network, "lien réseau perdu", std::nullopt},
    };
}

// The count pins twelve cases; kind() cast to an index must equal the row's position.
TEST(SessionEnding, MessagesDetailsAndWireReasons) {
    const auto rows = allTexts();
    ASSERT_EQ(rows.size(), 12u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.detail);
        EXPECT_EQ(static_cast<std::size_t>(row.ending.kind()), i) << "cases in table order";
        EXPECT_EQ(row.ending.clientMessage(false), row.anonymous);
        // clientMessage with no argument gives the anonymous text.
        EXPECT_EQ(row.ending.clientMessage(), row.anonymous);
        EXPECT_EQ(row.ending.clientMessage(true), row.enrolled);
        EXPECT_EQ(row.ending.technicalDetail(), row.detail);
        EXPECT_EQ(row.ending.description(), row.detail);
        EXPECT_EQ(row.ending.wireReason(), row.wire);
        // Reached through the person-facing interface as the application sees it.
        const ClientReadableError& readable = row.ending;
        EXPECT_EQ(readable.clientMessage(), row.anonymous);
        EXPECT_EQ(readable.technicalDetail(), row.detail);
    }
}

// Equality compares the detail as well as the case, and two cases that send the same wire reason
// still differ.
TEST(SessionEnding, EqualityTakesTheDetailIntoAccount) {
    EXPECT_EQ(SessionEnding::unknown("a"), SessionEnding::unknown("a"));
    EXPECT_FALSE(SessionEnding::unknown("a") == SessionEnding::unknown("b"));
    EXPECT_FALSE(SessionEnding::unknown("a") == SessionEnding::securityRefused("a"));
    EXPECT_FALSE(SessionEnding::expired() == SessionEnding::consentTimedOut());
    EXPECT_EQ(SessionEnding::networkLost(), SessionEnding::networkLost());
}

// Reading a reason is not the inverse of wireReason: protocolError reads as a protocol mismatch,
// never as securityRefused, and sessionExpired as expired, never as consentTimedOut.
TEST(SessionEnding, FromCloseReason) {
    const std::pair<CloseReason, SessionEnding> rows[] = {
        {CloseReason::operatorClosed, SessionEnding::closedByOperator()},
        {CloseReason::clientClosed, SessionEnding::closedByClient()},
        {CloseReason::protocolError, SessionEnding::protocolMismatch()},
        {CloseReason::fingerprintRejected, SessionEnding::fingerprintRejected()},
        {CloseReason::hostIdentityRejected, SessionEnding::hostIdentityRejected()},
        {CloseReason::sessionExpired, SessionEnding::expired()},
        {CloseReason::relayUnavailable, SessionEnding::relayUnavailable()},
    };
    for (const auto& [reason, ending] : rows) {
        EXPECT_EQ(SessionEnding::from(reason), ending) << rawValue(reason);
    }
}

// The reason text is trimmed, including no-break spaces and line separators, and lower-cased, then
// searched for a known word anywhere in it. Matching ignores case even on accented capitals and
// accepts both the decomposed accent and the unaccented spelling. When fingerprint and operator
// words both appear, fingerprint wins. Only when no word matches, or the text is blank or absent,
// does the code decide. A code with no case becomes unknown with the code in its detail, negative
// codes included.
TEST(SessionEnding, FromRelayClose) {
    struct Row {
        int code;
        std::optional<std::string> reason;
        SessionEnding expected;
    };
    const Row rows[] = {
        {4001, "operator_closed", SessionEnding::closedByOperator()},
        {4000, "Relay Maintenance ", SessionEnding::relayUnavailable()},
        {4408, "session_expired", SessionEnding::expired()},
        {4403, "", SessionEnding::fingerprintRejected()},
        {1006, std::nullopt, SessionEnding::unknown("code de fermeture 1006")},
        // The reason decides before the code, once trimmed and lower-cased.
        {4001, "  \n\tSESSION_EXPIRED\r\n", SessionEnding::expired()},
        {1000, "host_identity_rejected", SessionEnding::hostIdentityRejected()},
        {1000, "\u00a0client_closed\u2028", SessionEnding::closedByClient()},
        {4503, "Token expired", SessionEnding::expired()},
        {4000, "bad EMPREINTE", SessionEnding::fingerprintRejected()},
        {4000, "fingerprint mismatch and operator left", SessionEnding::fingerprintRejected()},
        {4000, "L'OPÉRATEUR a quitté", SessionEnding::closedByOperator()},
        {4000, "ope\u0301rateur parti", SessionEnding::closedByOperator()},
        {4000, "operateur parti", SessionEnding::closedByOperator()},
        {4000, "Operator hung up", SessionEnding::closedByOperator()},
        {4000, "server SHUTDOWN", SessionEnding::relayUnavailable()},
        {4000, "restarting", SessionEnding::relayUnavailable()},
        {4000, "service unavailable", SessionEnding::relayUnavailable()},
        // Unrecognised or blank reasons fall back to the code.
        {4404, "whatever", SessionEnding::hostIdentityRejected()},
        {4002, "   ", SessionEnding::closedByClient()},
        {4400, std::nullopt, SessionEnding::protocolMismatch()},
        {4503, "bye", SessionEnding::relayUnavailable()},
        {4408, std::nullopt, SessionEnding::expired()},
        {1000, std::nullopt, SessionEnding::normal()},
        {1000, "goodbye", SessionEnding::normal()},
        {1001, std::nullopt, SessionEnding::relayUnavailable()},
        {1011, std::nullopt, SessionEnding::relayUnavailable()},
        {1012, std::nullopt, SessionEnding::relayUnavailable()},
        {1013, std::nullopt, SessionEnding::relayUnavailable()},
        {4000, "nothing known", SessionEnding::unknown("code de fermeture 4000")},
        {-5, std::nullopt, SessionEnding::unknown("code de fermeture -5")},
        // Bytes that are not UTF-8 are read with replacement, never trusted.
        {4999, std::string("\xff\xfe maintenance"), SessionEnding::relayUnavailable()},
        {4999, std::string("\xc3"), SessionEnding::unknown("code de fermeture 4999")},
    };
    // The trace shows the code and the reason, or a placeholder when there is none, so a failing
    // row can be found.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + " " + row.reason.value_or("<none>"));
        // from takes an optional view; it points into the row's string, which outlives the call,
        // and stays empty for rows without a reason.
        std::optional<std::string_view> reason;
        if (row.reason) {
            reason = *row.reason;
        }
        EXPECT_EQ(SessionEnding::from(row.code, reason), row.expected);
    }
}

// Wraps a value as a captured exception of type E, so from(exception_ptr) must rethrow it and
// recognise it by type.
template <class E>
std::exception_ptr thrown(E e) {
    return std::make_exception_ptr(std::move(e));
}

// A null pointer means a normal end, and an ending thrown as such comes back unchanged. Tunnel
// closes go through the code-and-reason reading. An unreadable peer key and the authentication,
// replay and non-contributory key faults become securityRefused; other tunnel and protocol faults
// become unknown with their description. This library's NetworkError, std::system_error and
// Boost.System errors all read as a lost network. Any other exception keeps its message, and a
// thrown non-exception gets a fixed detail.
TEST(SessionEnding, FromError) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        SessionEnding expected;
    };
    const Row rows[] = {
        {"no error", nullptr, SessionEnding::normal()},
        {"an ending", thrown(SessionEnding::securityRefused("d")),
         SessionEnding::securityRefused("d")},
        {"an ending, unknown", thrown(SessionEnding::unknown("z")), SessionEnding::unknown("z")},
        {"tunnel closed with reason", thrown(TunnelError::closed(4000, " Maintenance")),
         SessionEnding::relayUnavailable()},
        {"tunnel closed with code", thrown(TunnelError::closed(4404, std::nullopt)),
         SessionEnding::hostIdentityRejected()},
        {"tunnel closed abruptly", thrown(TunnelError::closed(1006, std::nullopt)),
         SessionEnding::unknown("code de fermeture 1006")},
        {"peer key", thrown(TunnelError::peerKeyInvalid()),
         SessionEnding::securityRefused("clé publique du pair illisible")},
        {"unexpected", thrown(TunnelError::unexpected(MsgType::session, "established")),
         SessionEnding::unknown("message 0x02 inattendu dans l'état established")},
        {"text message", thrown(TunnelError::textMessageReceived()),
         SessionEnding::unknown("message texte reçu : le protocole n'accepte que du binaire")},
        {"not established", thrown(TunnelError::notEstablished()),
         SessionEnding::unknown("session non établie : aucune clé dérivée")},
        {"consent pending", thrown(TunnelError::consentPending()),
         SessionEnding::unknown(TunnelError::consentPending().description())},
        {"aead", thrown(ProtoError::aead()),
         SessionEnding::securityRefused(ProtoError::aead().description())},
        {"replay", thrown(ProtoError::replayedSequence(3, 7)),
         SessionEnding::securityRefused(ProtoError::replayedSequence(3, 7).description())},
        {"zero key", thrown(ProtoError::nonContributoryKey()),
         SessionEnding::securityRefused(ProtoError::nonContributoryKey().description())},
        {"short frame", thrown(ProtoError::shortFrame()),
         SessionEnding::unknown(ProtoError::shortFrame().description())},
        {"bad type", thrown(ProtoError::badType(0x99)),
         SessionEnding::unknown(ProtoError::badType(0x99).description())},
        {"network", thrown(NetworkError("connexion refusée")), SessionEnding::networkLost()},
        {"posix", thrown(std::system_error(std::make_error_code(std::errc::network_unreachable))),
         SessionEnding::networkLost()},
        {"boost.system",
         thrown(boost::system::system_error(
             boost::system::errc::make_error_code(boost::system::errc::connection_reset))),
         SessionEnding::networkLost()},
        {"other error", thrown(std::runtime_error("boum")), SessionEnding::unknown("boum")},
        {"other library error", thrown(Error("panne du lecteur")),
         SessionEnding::unknown("panne du lecteur")},
        {"not an exception", thrown(42), SessionEnding::unknown("erreur sans description")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SessionEnding::from(row.error), row.expected);
    }
    // rfind from position 0 returning 0 means the detail starts with that prefix: securityRefused
    // puts it before the description it is given, as "x" became in the first table row.
    EXPECT_EQ(SessionEnding::from(thrown(ProtoError::aead()))
                  .technicalDetail()
                  .rfind("trame refusée par le chiffrement : ", 0),
              0u);
}

}  // namespace
}  // namespace vazodizovo

#include "core/runtime/session_ending.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <boost/system/system_error.hpp>
#include <system_error>

#include "core/protocol/proto_error.hpp"
#include "core/tunnel/tunnel_error.hpp"

namespace vazodizovo {

namespace {

constexpr std::string_view kSuffixEnrolled = "il pourra relancer la séance quand vous voudrez.";
constexpr std::string_view kSuffixAnonymous = "il vous donnera un nouveau code.";

// The endings that are a close reason read as that reason (close_reason.cpp), so a close this
// agent made is described alike by whichever layer reports it.
std::string endingText(SessionEnding::Case c, const std::string& detail) {
    using C = SessionEnding::Case;
    auto reason = [](CloseReason r) { return std::string(vazodizovo::technicalText(r)); };
    switch (c) {
        case C::securityRefused:
            return "trame refusée par le chiffrement : " + detail;
        case C::unknown:
            return "cause non reconnue : " + detail;
        case C::normal:
            return "fermeture propre";
        case C::expired:
            return reason(CloseReason::sessionExpired);
        case C::closedByOperator:
            return reason(CloseReason::operatorClosed);
        case C::closedByClient:
            return reason(CloseReason::clientClosed);
        case C::protocolMismatch:
            return reason(CloseReason::protocolError);
        case C::relayUnavailable:
            return reason(CloseReason::relayUnavailable);
        case C::fingerprintRejected:
            return reason(CloseReason::fingerprintRejected);
        case C::hostIdentityRejected:
            return reason(CloseReason::hostIdentityRejected);
        case C::consentTimedOut:
            return "aucune réponse à la porte de consentement (§5, fermé en 4408)";
        case C::networkLost:
            return "lien réseau perdu";
    }
    return {};
}

bool isWhiteSpace(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
}

// Trimmed of Unicode white space and line breaks, lower-cased (root locale, so no Turkish
// dotless i) and composed, so that "OPÉRATEUR" and a decomposed "opérateur" both match.
std::string foldReason(std::string_view raw) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(raw.data(), static_cast<std::int32_t>(raw.size())));
    std::int32_t start = 0;
    std::int32_t end = text.length();
    while (start < end && isWhiteSpace(text.char32At(start))) {
        start = text.moveIndex32(start, 1);
    }
    while (end > start) {
        std::int32_t previous = text.moveIndex32(end, -1);
        if (!isWhiteSpace(text.char32At(previous))) {
            break;
        }
        end = previous;
    }
    icu::UnicodeString folded = text.tempSubStringBetween(start, end);
    folded.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(folded, status);
        if (U_SUCCESS(status)) {
            folded = composed;
        }
    }
    std::string out;
    folded.toUTF8String(out);
    return out;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (auto needle : needles) {
        if (text.find(needle) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::optional<SessionEnding> fromReasonText(std::string_view raw) {
    const std::string reason = foldReason(raw);
    if (auto wire = closeReasonFrom(reason)) {
        return SessionEnding::from(*wire);
    }
    if (containsAny(reason, {"expir"})) {
        return SessionEnding::expired();
    }
    if (containsAny(reason, {"fingerprint", "empreinte"})) {
        return SessionEnding::fingerprintRejected();
    }
    if (containsAny(reason, {"operator", "opérateur", "operateur"})) {
        return SessionEnding::closedByOperator();
    }
    if (containsAny(reason, {"unavailable", "shutdown", "restart", "maintenance"})) {
        return SessionEnding::relayUnavailable();
    }
    return std::nullopt;
}

}  // namespace

SessionEnding::SessionEnding(Case c, std::string detail)
    : Error(endingText(c, detail)), case_(c), detail_(std::move(detail)) {}

SessionEnding SessionEnding::securityRefused(std::string detail) {
    return SessionEnding(Case::securityRefused, std::move(detail));
}

SessionEnding SessionEnding::unknown(std::string detail) {
    return SessionEnding(Case::unknown, std::move(detail));
}

std::string SessionEnding::technicalDetail() const {
    return description();
}

std::string SessionEnding::clientMessage(bool enrolled) const {
    const std::string_view s = enrolled ? kSuffixEnrolled : kSuffixAnonymous;
    auto withSuffix = [&](std::string_view text) {
        std::string out(text);
        out += s;
        return out;
    };
    switch (case_) {
        case Case::securityRefused:
            return "Quelque chose d'anormal s'est produit sur la connexion et la séance a été "
                   "arrêtée par sécurité. Personne ne voit plus votre écran. Rappelez votre "
                   "interlocuteur sur son numéro habituel pour recommencer.";
        case Case::unknown:
            return withSuffix(
                "La séance s'est arrêtée. Rappelez votre interlocuteur pour recommencer ; ");
        case Case::normal:
            return "La séance est terminée. Vous pouvez refermer cette fenêtre.";
        case Case::expired:
            return withSuffix(
                "La séance a duré plus longtemps que prévu et s'est arrêtée toute seule. "
                "Rappelez votre interlocuteur : ");
        case Case::closedByOperator:
            return withSuffix(
                "Votre interlocuteur a mis fin à la séance. Si ce n'était pas prévu, "
                "rappelez-le : ");
        case Case::closedByClient:
            return withSuffix(
                "La séance a été arrêtée depuis votre poste. Si ce n'était pas voulu, rappelez "
                "votre interlocuteur : ");
        case Case::protocolMismatch:
            return "Votre version d'OVANE Vozada et celle de votre interlocuteur ne s'entendent "
                   "pas, la séance est arrêtée. Rappelez-le : il vous indiquera la version à "
                   "installer.";
        case Case::relayUnavailable:
            return "Notre service d'assistance ne répond pas pour le moment, la séance est "
                   "arrêtée. Patientez quelques minutes, puis rappelez votre interlocuteur pour "
                   "recommencer.";
        case Case::fingerprintRejected:
            if (enrolled) {
                return "Vous avez refusé le partage de votre écran : la séance a été arrêtée "
                       "immédiatement et personne n'a rien vu. C'est la bonne réaction si vous "
                       "aviez le moindre doute. Rappelez votre interlocuteur sur son numéro "
                       "habituel pour recommencer.";
            }
            return "Vous avez indiqué que le code de vérification ne correspondait pas : la "
                   "séance a été arrêtée immédiatement et personne n'a vu votre écran. C'est la "
                   "bonne réaction. Rappelez votre interlocuteur sur son numéro habituel pour "
                   "recommencer.";
        case Case::hostIdentityRejected:
            return "Ce Mac n'a pas été reconnu par notre service : la séance est arrêtée et "
                   "personne n'a vu votre écran. Ce n'est pas une alerte de sécurité \u2014 le "
                   "plus souvent, l'heure de votre Mac est décalée, ou ce poste a été retiré de "
                   "la liste de votre entreprise. Vérifiez la date et l'heure, puis rappelez "
                   "votre interlocuteur : il pourra vous redonner un code de rattachement.";
        case Case::consentTimedOut:
            return withSuffix(
                "Vous n'avez pas répondu à la demande d'accord : la séance a été arrêtée par "
                "précaution et personne n'a vu votre écran. Rappelez votre interlocuteur quand "
                "vous serez disponible : ");
        case Case::networkLost:
            return "La connexion à Internet a été perdue, la séance est arrêtée. Vérifiez votre "
                   "connexion, puis rappelez votre interlocuteur pour recommencer.";
    }
    return {};
}

std::optional<CloseReason> SessionEnding::wireReason() const noexcept {
    switch (case_) {
        case Case::securityRefused:
        case Case::protocolMismatch:
            return CloseReason::protocolError;
        case Case::expired:
        case Case::consentTimedOut:
            return CloseReason::sessionExpired;
        case Case::closedByClient:
            return CloseReason::clientClosed;
        case Case::fingerprintRejected:
            return CloseReason::fingerprintRejected;
        case Case::hostIdentityRejected:
            return CloseReason::hostIdentityRejected;
        case Case::unknown:
        case Case::normal:
        case Case::closedByOperator:
        case Case::relayUnavailable:
        case Case::networkLost:
            return std::nullopt;
    }
    return std::nullopt;
}

SessionEnding SessionEnding::from(CloseReason reason) {
    switch (reason) {
        case CloseReason::operatorClosed:
            return closedByOperator();
        case CloseReason::clientClosed:
            return closedByClient();
        case CloseReason::protocolError:
            return protocolMismatch();
        case CloseReason::fingerprintRejected:
            return fingerprintRejected();
        case CloseReason::hostIdentityRejected:
            return hostIdentityRejected();
        case CloseReason::sessionExpired:
            return expired();
        case CloseReason::relayUnavailable:
            return relayUnavailable();
    }
    return unknown("raison de fermeture " + std::to_string(static_cast<int>(reason)));
}

SessionEnding SessionEnding::from(int closeCode, std::optional<std::string_view> reason) {
    if (reason && !reason->empty()) {
        if (auto ending = fromReasonText(*reason)) {
            return *ending;
        }
    }
    if (auto wire = closeReasonFromCode(closeCode)) {
        return from(*wire);
    }
    switch (closeCode) {
        case 1000:
            return normal();
        case 1001:
        case 1011:
        case 1012:
        case 1013:
            return relayUnavailable();
        default:
            return unknown("code de fermeture " + std::to_string(closeCode));
    }
}

SessionEnding SessionEnding::from(const std::exception_ptr& error) {
    if (!error) {
        return normal();
    }
    try {
        std::rethrow_exception(error);
    } catch (const SessionEnding& ending) {
        return ending;
    } catch (const LocalClose& close) {
        return from(close.reason());
    } catch (const TunnelError& e) {
        switch (e.kind()) {
            case TunnelError::Case::closed:
                return from(e.code(), e.reason() ? std::optional<std::string_view>(*e.reason())
                                                 : std::nullopt);
            case TunnelError::Case::peerKeyInvalid:
                return securityRefused(e.description());
            default:
                return unknown(e.description());
        }
    } catch (const ProtoError& e) {
        switch (e.kind()) {
            case ProtoError::Case::replayedSequence:
            case ProtoError::Case::aead:
            case ProtoError::Case::nonContributoryKey:
                return securityRefused(e.description());
            default:
                return unknown(e.description());
        }
    } catch (const UpgradeDeclined& e) {
        // The relay's host answers but its service fails: the network works, the relay is down.
        // Other answers (4xx: a proxy, a captive portal, a wrong address) stay network losses.
        return e.status() >= 500 && e.status() <= 599 ? relayUnavailable() : networkLost();
    } catch (const NetworkError& e) {
        // Nothing listening at the relay's address: the same. TLS failures, unknown names and
        // time-outs stay network losses.
        return e.code() == std::errc::connection_refused ? relayUnavailable() : networkLost();
    } catch (const std::system_error&) {
        return networkLost();
    } catch (const boost::system::system_error&) {
        return networkLost();
    } catch (const std::exception& e) {
        return unknown(e.what());
    } catch (...) {
        return unknown("erreur inconnue");
    }
}

}  // namespace vazodizovo

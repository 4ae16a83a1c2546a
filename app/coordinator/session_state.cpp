/*
 * Holds what the screens show about one session, and changes only through apply. apply dispatches
 * each SessionInput kind with std::visit, and applyEvent does the same for the runtime's events.
 * Most events that would change the phase leave an ended session ended. Earlier phases advance
 * only when the event's target is further along. The details of an ending can arrive in any order
 * from SessionEnded, MachineRestored and a late consent answer. Each of these either creates
 * `ended` or updates it, keeping the fields the others set. Diagnostics form a bounded log of
 * technical lines, and helper functions build the person's French messages.
 */
#include "app/coordinator/session_state.hpp"

#include <cmath>
#include <cstdio>
#include <system_error>
#include <type_traits>

#include "core/runtime/session_ending.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {
namespace {

// Merges several lambdas into one visitor for std::visit; the deduction guide lets it be built
// from lambdas whose types cannot be named.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The relay's session identifier goes into the support log: no control or format character may
// reach it.
std::string cleanedIdentifier(std::string_view raw) {
    // If nothing survives filtering, a placeholder keeps the log line readable.
    auto kept = text::withoutControls(raw);
    if (kept.empty()) {
        return "(identifiant non communiqué)";
    }
    return kept;
}

// A missing cause still needs words for the person.
const ClientReadableError& orUnknown(const SessionCause& cause, SessionEnding& fallback) {
    // The fallback lives in the caller's scope, so the returned reference stays valid for as long
    // as the caller uses it.
    if (cause) {
        return *cause;
    }
    fallback = SessionEnding::unknown("fin de séance sans cause renseignée");
    return fallback;
}

// Rethrowing is the only way to inspect the stored type: NetworkError or std::system_error count
// as network failures, anything else, including non-standard throws, does not, and null is false.
bool isNetworkFailure(const ErrorPtr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError&) {
        return true;
    } catch (const std::system_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The final return only covers a value outside the enumerators.
std::string_view rawValue(SessionPhase phase) noexcept {
    switch (phase) {
        case SessionPhase::welcome:
            return "welcome";
        case SessionPhase::starting:
            return "starting";
        case SessionPhase::waitingForOperator:
            return "waitingForOperator";
        case SessionPhase::comparingFingerprint:
            return "comparingFingerprint";
        case SessionPhase::sharing:
            return "sharing";
        case SessionPhase::reconnecting:
            return "reconnecting";
        case SessionPhase::stopping:
            return "stopping";
        case SessionPhase::ended:
            return "ended";
    }
    return "welcome";
}

// Sizes are divided by 1024 with truncation: 1,500,000 bytes against a 1,048,576 limit reads "1464
// Ko, la limite est de 1024 Ko".
std::string ClipboardRejection::clientMessage() const {
    return "Votre interlocuteur a essayé de vous copier un texte trop volumineux (" +
           std::to_string(bytes / 1024) + " Ko, la limite est de " + std::to_string(limit / 1024) +
           " Ko) : votre presse-papiers n'a pas été modifié. Demandez-lui de vous l'envoyer "
           "autrement.";
}

std::string StartFailure::clientMessage(const ErrorPtr& error) {
    if (isNetworkFailure(error)) {
        return "Nous n'arrivons pas à joindre notre service d'assistance. Vérifiez que votre Mac "
               "est bien connecté à Internet, puis réessayez. Si cela recommence, rappelez votre "
               "interlocuteur : il vérifiera de son côté.";
    }
    return "La séance n'a pas pu démarrer. Réessayez dans un instant ; si cela recommence, "
           "rappelez votre interlocuteur, il vous dira quoi faire.";
}

bool SessionState::isAlive() const noexcept {
    return phase != SessionPhase::welcome && phase != SessionPhase::ended;
}

// Negative once the expiry has passed; nullopt when no code is held, as for an enrolled host.
std::optional<double> SessionState::codeRemaining(Date at) const {
    if (!codeExpiry) {
        return std::nullopt;
    }
    return codeExpiry->sinceReference - at.sinceReference;
}

bool SessionState::showsObservationOnlyBanner() const noexcept {
    // Its text says the other side sees the screen: true only once sharing has begun.
    return !permissions.accessibility && phase == SessionPhase::sharing;
}

// Examples: 125.4 rounds to 125 and reads "2 min 5 s"; 59.5 rounds to 60 and reads "1 min 0 s";
// 0.3 rounds to 0 and reads "0 s", while 0 or below reads as expired; nullopt gives an empty
// string.
std::string SessionState::validityText(std::optional<double> remaining) {
    if (!remaining) {
        return {};
    }
    if (*remaining <= 0) {
        return "Ce code n'est plus valable. Redemandez-en un à votre interlocuteur.";
    }
    const auto n = static_cast<long long>(std::round(*remaining));  // halves away from zero
    if (n < 60) {
        return "Valable encore " + std::to_string(n) + " s.";
    }
    return "Valable encore " + std::to_string(n / 60) + " min " + std::to_string(n % 60) + " s.";
}

// Only the last kMaxDiagnostics lines are kept, the oldest erased from the front.
void SessionState::log(std::string line) {
    diagnostics.push_back(std::move(line));
    if (diagnostics.size() > kMaxDiagnostics) {
        diagnostics.erase(diagnostics.begin(),
                          diagnostics.begin() +
                              static_cast<std::ptrdiff_t>(diagnostics.size() - kMaxDiagnostics));
    }
}

void SessionState::apply(const SessionInput& input, Date now) {
    std::visit(Overloaded{
                   [&](const inputs::Runtime& in) { applyEvent(in.event, now); },
                   [&](const inputs::ConsentRequested& in) {
                       // The words are kept even after the end, but an ended phase is not
                       // reopened.
                       fingerprint = in.fingerprint;
                       if (phase != SessionPhase::ended) {
                           phase = SessionPhase::comparingFingerprint;
                       }
                   },
                   [&](const inputs::StartFailed& in) {
                       // A start failure ends the session whatever the phase, flagged as failed,
                       // and is logged with its technical description.
                       const auto description = describeError(in.error);
                       phase = SessionPhase::ended;
                       ended = SessionEnded{StartFailure::clientMessage(in.error),
                                            "ouverture du tunnel impossible : " + description,
                                            true,
                                            0,
                                            false,
                                            false};
                       log("démarrage impossible : " + description);
                   },
                   [&](const inputs::Probed& in) {
                       permissions = in.permissions;
                       screenCaptureAnswers = in.captureAnswers;
                       secureInputActive = in.secureInput;
                       // Only a granted permission clears the blocked flag here; only an
                       // AccessibilityMissing event sets it.
                       if (in.permissions.accessibility) {
                           operatorBlockedByAccessibility = false;
                       }
                   },
                   [&](const inputs::SessionRequested&) {
                       // A new request starts from a default state, so code, ending and
                       // diagnostics are cleared, but the probe results are carried over because
                       // they describe the machine, not the session.
                       SessionState next;
                       next.permissions = permissions;
                       next.screenCaptureAnswers = screenCaptureAnswers;
                       next.secureInputActive = secureInputActive;
                       next.phase = SessionPhase::starting;
                       *this = std::move(next);
                   },
                   [&](const inputs::StopRequested&) {
                       // Welcome and ended are left as they are, so a stop there changes nothing.
                       if (phase != SessionPhase::welcome && phase != SessionPhase::ended) {
                           phase = SessionPhase::stopping;
                       }
                   },
                   [&](const inputs::Noted& in) { log(in.line); },
               },
               input);
}

void SessionState::applyEvent(const SessionEvent& event, Date now) {
    // Read before dispatch: code and waiting events advance only from these early phases and never
    // pull a comparing or sharing session back.
    const bool belowComparing = phase == SessionPhase::welcome || phase == SessionPhase::starting ||
                                phase == SessionPhase::waitingForOperator;
    const auto unlessEnded = [this](SessionPhase next) {
        if (phase != SessionPhase::ended) {
            phase = next;
        }
    };
    std::visit(
        Overloaded{
            [&](const events::SessionCodeReady& e) {
                code = e.code;
                // Expiry is now plus expiresIn seconds: at reference 1000 with 300 s, expiry is
                // 1300, and codeRemaining at 1120 gives 180.
                codeExpiry = Date{now.sinceReference + e.expiresIn};
                if (belowComparing) {
                    phase = SessionPhase::waitingForOperator;
                }
                log("session " + cleanedIdentifier(e.sessionID) + ", code valable " +
                    std::to_string(e.expiresIn) + " s");
            },
            [&](const events::EnrolledHostWaiting& e) {
                // An enrolled host has no code, so any earlier code and expiry are cleared.
                code.reset();
                codeExpiry.reset();
                enrolledHostName = e.hostName;
                enrolledTenant = e.tenant;
                if (belowComparing) {
                    phase = SessionPhase::waitingForOperator;
                }
            },
            [&](const events::OperatorAnnounced& e) { relayOperatorName = e.name; },
            [&](const events::ConsentInterfaceMissing& e) {
                fingerprint = e.fingerprint;
                // Without a consent interface the phase still moves to comparing, so the words
                // reach the screen.
                unlessEnded(SessionPhase::comparingFingerprint);
                log("aucune interface de confirmation branchée (§5)");
            },
            [&](const events::ForcedSessionStarted& e) {
                forcedSession = ForcedSession{e.operatorName, e.reason};
                relayOperatorName = e.operatorName;
                unlessEnded(SessionPhase::sharing);
                log("séance FORCÉE par « " + e.operatorName +
                    " » — aucun consentement demandé (§5 bis)");
            },
            [&](const events::ForcedSessionRefused& e) {
                // The refusal clears any forced session and the capture flag but leaves the phase
                // alone.
                refusedForcedSession = RefusedForcedSession{e.operatorName, e.reason, e.enrolled};
                relayOperatorName = e.operatorName;
                forcedSession.reset();
                captureRunning = false;
                log("forçage REFUSÉ : « " + e.operatorName +
                    " » a annoncé une séance forcée que ce poste " +
                    (e.enrolled ? "n'autorise pas"
                                : "ne peut pas autoriser — il n'est pas enrôlé"));
            },
            [&](const events::LinkLost& e) {
                // Per-connection state is dropped; the retry delay and attempt number go to
                // linkLoss for the reconnecting screen.
                SessionEnding fallback = SessionEnding::normal();
                const auto& cause = orUnknown(e.cause, fallback);
                fingerprint.reset();
                relayOperatorName.reset();
                forcedSession.reset();
                code.reset();
                codeExpiry.reset();
                captureRunning = false;
                linkLoss = LinkLoss{cause.clientMessage(), e.retryIn, e.attempt};
                unlessEnded(SessionPhase::reconnecting);
                log("lien perdu (tentative " + std::to_string(e.attempt) +
                    ") : " + cause.technicalDetail());
            },
            [&](const events::LinkRestored&) {
                linkLoss.reset();
                // Only a reconnecting session falls back to starting; later events move it on from
                // there.
                if (phase == SessionPhase::reconnecting) {
                    phase = SessionPhase::starting;
                }
                log("connexion rétablie");
            },
            [&](const events::SharingStarted&) { phase = SessionPhase::sharing; },
            [&](const events::FingerprintRefused&) {
                phase = SessionPhase::stopping;
                log("empreinte refusée par le client — fermeture 4403 (§5)");
            },
            [&](const events::SecureInputBlockingKeyboard&) {
                secureInputActive = true;
                log("saisie sécurisée active : frappes rejetées par macOS (décision 1.2)");
            },
            [&](const events::ConsentAnsweredAfterClose& e) {
                // A late answer marks an existing ending, or creates one already flagged, whose
                // last field is answeredTooLate.
                phase = SessionPhase::ended;
                if (ended) {
                    ended->answeredTooLate = true;
                } else {
                    ended = SessionEnded{SessionEnding::normal().clientMessage(e.enrolled),
                                         "réponse à la porte de consentement après fermeture",
                                         false,
                                         0,
                                         false,
                                         true};
                }
            },
            [&](const events::SessionEnded& e) {
                // The ending is rebuilt from its cause, but release counts, clipboard and
                // late-answer flags set earlier are carried over, so their order of arrival loses
                // nothing.
                SessionEnding fallback = SessionEnding::normal();
                const auto& cause = orUnknown(e.cause, fallback);
                SessionEnded next{cause.clientMessage(e.enrolled), cause.technicalDetail(),
                                  e.failed};
                if (ended) {
                    next.releasedKeys = ended->releasedKeys;
                    next.clipboardRestored = ended->clipboardRestored;
                    next.answeredTooLate = ended->answeredTooLate;
                }
                phase = SessionPhase::ended;
                ended = std::move(next);
                captureRunning = false;
                // Only failed endings reach the log.
                if (e.failed) {
                    log(ended->technicalDetail);
                }
            },
            [&](const events::MachineRestored& e) {
                // If the restore comes first it creates a normal ending, which a later
                // SessionEnded replaces while keeping these two values.
                if (ended) {
                    ended->releasedKeys = e.releasedKeys;
                    ended->clipboardRestored = e.clipboardRestored;
                } else {
                    const auto normal = SessionEnding::normal();
                    ended = SessionEnded{normal.clientMessage(), "fermeture propre",  false,
                                         e.releasedKeys,         e.clipboardRestored, false};
                }
            },
            [&](const events::ConsentTimedOut& e) {
                // A consent time-out replaces any earlier ending wholesale.
                const auto timedOut = SessionEnding::consentTimedOut();
                ended = SessionEnded{timedOut.clientMessage(e.enrolled),
                                     timedOut.technicalDetail(),
                                     false,
                                     0,
                                     false,
                                     false};
                phase = SessionPhase::ended;
            },
            [&](const events::ClipboardRejected& e) {
                clipboardRejected = ClipboardRejection{e.bytes, e.limit};
            },
            [&](const events::AccessibilityMissing& e) {
                // Stays set until a probe reports accessibility granted.
                operatorBlockedByAccessibility = true;
                log("Accessibilité manquante, " + std::to_string(e.suppressed) +
                    " autre(s) refus depuis le dernier rappel");
            },
            [&](const events::CaptureStarted& e) {
                captureRunning = true;
                log("capture démarrée : " + e.display + ", " + std::to_string(e.width) + "×" +
                    std::to_string(e.height));
            },
            [&](const events::FrameIgnoredBeforeConsent& e) {
                // Ignored frames only reach the log; the state does not change.
                log("trame " + std::string(msgTypeName(e.type)) +
                    " ignorée avant la confirmation (§5)");
            },
            [&](const events::FrameIgnored& e) {
                log("trame " + std::string(msgTypeName(e.type)) +
                    " ignorée : " + describeError(e.error));
            },
            [&](const events::UnknownKeyIgnored& e) {
                log("touche sans équivalent macOS : " + e.code);
            },
            [&](const events::UnexpectedEncryptedType& e) {
                // %02X pads to at least two hex digits, so 5 prints "05"; snprintf truncates
                // rather than overflow if the text ever exceeded the buffer.
                char buffer[64];
                std::snprintf(buffer, sizeof buffer, "type chiffré inattendu : 0x%02X",
                              static_cast<unsigned>(rawValue(e.type)));
                log(buffer);
            },
            [&](const events::QualityAdjusted& e) {
                log("qualité ajustée : " + std::to_string(e.maxBitrate) + " b/s, " +
                    std::to_string(e.maxFPS) + " i/s");
            },
            [&](const events::EncoderPropertiesRejected& e) {
                // Rejected properties are logged as one comma-separated line.
                log("réglages refusés par l'encodeur : " + text::joined(e.properties, ", "));
            },
            [&](const events::OversizeSampleDropped& e) {
                log("image de " + std::to_string(e.bytes) +
                    " octets abandonnée, plafond ramené à " + std::to_string(e.cappedBitrate) +
                    " b/s");
            },
            [&](const events::EncodingFailed& e) { log("encodage : " + describeError(e.error)); },
            [&](const events::MediaConfigSent& e) {
                log("MEDIA_CONFIG émis : " + e.codec + ", avcC " + std::to_string(e.avccBytes) +
                    " octets");
            },
            [&](const events::MediaConfigFailed& e) {
                log("MEDIA_CONFIG : " + describeError(e.error));
            },
            [&](const events::VideoSendFailed& e) { log("VIDEO : " + describeError(e.error)); },
            [&](const events::DisplayChanged& e) { log("changement d'écran : " + e.name); },
            [&](const events::UnknownDisplay& e) {
                // Unknown displays are logged by numeric id only.
                log("écran inconnu : " + std::to_string(e.id));
            },
        },
        event);
}

}  // namespace vazodizovo

/*
 * Builds the three MediaUnavailable cases and chooses the message shown to the person for each.
 * Every case carries a prefixed technical detail, which becomes the Error description that
 * technicalDetail returns, and keeps its cause for cause().
 */
#include "core/media/media_unavailable.hpp"

#include <exception>

namespace vazodizovo {

// The detail is a fixed prefix followed by describeError's text for the cause, and the cause
// pointer itself is moved into the error.
MediaUnavailable MediaUnavailable::encoder(ErrorPtr cause) {
    auto detail = "encodeur indisponible : " + describeError(cause);
    return {Case::encoder, std::move(detail), std::move(cause)};
}

MediaUnavailable MediaUnavailable::capture(ErrorPtr cause) {
    auto detail = "démarrage de la capture : " + describeError(cause);
    return {Case::capture, std::move(detail), std::move(cause)};
}

// Only this case takes a concrete EncoderError. It is wrapped with make_exception_ptr so that
// cause() holds an ErrorPtr in all three cases.
MediaUnavailable MediaUnavailable::format(const EncoderError& cause) {
    return {Case::format, "format inexploitable : " + cause.description(),
            std::make_exception_ptr(cause)};
}

// Each case returns fixed text. It says the session stopped and what to do before calling back:
// restart the machine, or check the screen-recording permission.
std::string MediaUnavailable::clientMessage(bool) const {
    switch (case_) {
        case Case::encoder:
            return "Votre Mac n'a pas réussi à préparer l'image de votre écran, la séance est "
                   "arrêtée. Redémarrez votre Mac, puis rappelez votre interlocuteur pour "
                   "recommencer.";
        case Case::capture:
            return "Votre Mac n'a pas réussi à filmer votre écran, la séance est arrêtée. Ouvrez "
                   "le menu Pomme > Réglages Système > Confidentialité et sécurité > "
                   "Enregistrement de l'écran, vérifiez qu'OVANE Vozada y est bien coché, puis "
                   "rappelez votre interlocuteur pour recommencer.";
        case Case::format:
            return "L'image de votre écran n'arrive pas dans un format que votre interlocuteur "
                   "peut afficher, la séance est arrêtée. Redémarrez votre Mac, puis rappelez-le "
                   "pour recommencer.";
    }
    // Reached only for a Case value outside the three enumerators, such as one cast from an
    // integer; the message is then empty.
    return {};
}

}  // namespace vazodizovo

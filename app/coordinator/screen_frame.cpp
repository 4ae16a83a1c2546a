// The frame around every screen: the status pill, the banners of a live session and the stop
// button.
#include "app/coordinator/screen_parts.hpp"

namespace vazodizovo {
namespace screens {

// Returns no banner at all unless the session is alive. Otherwise it checks four independent
// conditions in a fixed order (observation only, secure input, rejected clipboard, keychain
// notice), so several banners can stand at once, in that order.
std::vector<BannerModel> banners(const ScreenInputs& in) {
    const auto& s = in.state;
    std::vector<BannerModel> out;
    if (!s.isAlive()) {
        return out;
    }
    // The same banner has two wordings, chosen by operatorBlockedByAccessibility: one right after
    // the other side's click or keystroke was refused, one otherwise. Both offer the
    // grantAccessibility action.
    if (s.showsObservationOnlyBanner()) {
        out.push_back(
            {"hand.raised.slash.fill", Tone::warning, "Observation seule",
             s.operatorBlockedByAccessibility
                 ? "Votre interlocuteur vient d'essayer de cliquer ou de taper sur votre Mac, et "
                   "votre Mac l'a refusé. Il voit votre écran et peut vous guider à la voix. Pour "
                   "qu'il puisse aussi agir, il reste une case à cocher."
                 : "La séance a commencé : votre interlocuteur voit votre écran et vous guide à la "
                   "voix. Il ne peut ni cliquer ni taper à votre place. Vous pouvez l'y autoriser "
                   "maintenant, ou ne pas le faire du tout.",
             "Autoriser le clavier et la souris", ScreenAction::grantAccessibility});
    }
    // This banner is for information only: it has no action label and ScreenAction::none, so it
    // offers no button.
    if (s.secureInputActive) {
        out.push_back(
            {"keyboard.badge.ellipsis",
             Tone::info,
             "Une fenêtre vous demande un mot de passe",
             "Tapez-le VOUS-MÊME, au clavier. C'est normal : votre Mac ne laisse personne d'autre "
             "saisir un mot de passe, et c'est exactement ce qui vous protège. Votre interlocuteur "
             "voit votre écran et sa souris fonctionne toujours ; seul son clavier est mis de "
             "côté le temps de la saisie.",
             {},
             ScreenAction::none});
    }
    // The title is left empty and the whole text comes from the rejection's own clientMessage().
    if (s.clipboardRejected) {
        out.push_back({"exclamationmark.triangle.fill",
                       Tone::warning,
                       {},
                       s.clipboardRejected->clientMessage(),
                       {},
                       ScreenAction::none});
    }
    // keychainNotice gives nothing when the mode has nothing to explain. It is passed whether this
    // machine is enrolled and the platform, so the wording fits both.
    if (auto notice = keychainNotice(in.keychainMode, in.enrolledMac(), in.platform)) {
        out.push_back({"exclamationmark.triangle.fill",
                       Tone::warning,
                       notice->title,
                       notice->clientMessage,
                       {},
                       ScreenAction::none});
    }
    return out;
}

}  // namespace screens

// Each phase has one fixed string. The final empty return is reached only for a value outside the
// listed enumerators. comparingFingerprint reads "not shared" because sharing starts only after
// the person confirms.
std::string_view StatusPill::text(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::welcome:
            return "Rien n'est démarré";
        case SessionPhase::starting:
            return "Connexion…";
        case SessionPhase::waitingForOperator:
            return "En attente de votre interlocuteur";
        case SessionPhase::comparingFingerprint:
            return "Votre écran n'est pas partagé";
        case SessionPhase::sharing:
            return "Votre écran est partagé";
        case SessionPhase::reconnecting:
            return "Reconnexion…";
        case SessionPhase::stopping:
            return "Arrêt en cours";
        case SessionPhase::ended:
            return "Terminé";
    }
    return {};
}

// The checks are ordered, and the first match wins: ended is grey even when shared is true, then
// stopping is orange, then red. Red is given in the sharing phase or whenever the screen is
// shared, e.g. reconnecting with shared true is red and with shared false is green.
DotColour StatusPill::dot(SessionPhase phase, bool shared) {
    if (phase == SessionPhase::ended) {
        return DotColour::grey;
    }
    if (phase == SessionPhase::stopping) {
        return DotColour::orange;
    }
    if (phase == SessionPhase::sharing || shared) {
        return DotColour::red;
    }
    return DotColour::green;
}

// Before a session and after its end the button closes the application. In every other phase it
// stops the session.
std::string_view StopButton::label(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::welcome:
        case SessionPhase::ended:
            return "Fermer OVANE Vozada";
        case SessionPhase::sharing:
            return "TERMINER la séance";
        case SessionPhase::stopping:
            return "Arrêt en cours…";
        case SessionPhase::starting:
        case SessionPhase::waitingForOperator:
        case SessionPhase::comparingFingerprint:
        case SessionPhase::reconnecting:
            return "Tout arrêter";
    }
    return {};
}

// Each phase's caption tells whether anyone can see the screen at that moment.
std::string_view StopButton::caption(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::welcome:
            return "Rien n'est démarré. Vous décidez du moment.";
        case SessionPhase::starting:
        case SessionPhase::waitingForOperator:
            return "Personne ne voit votre écran pour l'instant.";
        case SessionPhase::comparingFingerprint:
            return "Personne ne voit votre écran tant que vous n'avez pas répondu.";
        case SessionPhase::sharing:
            return "Vous pouvez tout arrêter à tout moment, sans prévenir personne.";
        case SessionPhase::reconnecting:
            return "Personne ne voit votre écran pendant la reconnexion.";
        case SessionPhase::stopping:
            return "Nous coupons la séance et remettons votre poste en état.";
        case SessionPhase::ended:
            return "La séance est terminée. Personne ne voit votre écran.";
    }
    return {};
}

// Gives the French name of each dot colour, with an empty view for any value outside the four.
std::string_view StatusPill::colourName(DotColour dot) {
    switch (dot) {
        case DotColour::green:
            return "vert";
        case DotColour::orange:
            return "orange";
        case DotColour::red:
            return "rouge";
        case DotColour::grey:
            return "gris";
    }
    return {};
}

// The phase is ignored, so the button is enabled in every phase, stopping included.
bool StopButton::isEnabled(SessionPhase) {
    return true;
}

// True in every phase but welcome and ended. buildScreen uses it both to choose stop over quit and
// to colour the button red.
bool StopButton::stopsSession(SessionPhase phase) {
    return phase != SessionPhase::welcome && phase != SessionPhase::ended;
}

}  // namespace vazodizovo

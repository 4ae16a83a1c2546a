#include "core/support/platform_words.hpp"

#include <string_view>

namespace vazodizovo::PlatformWords {
namespace {

struct Replacement {
    std::string_view mac;
    std::string_view other;
};

// Whole sentences first (they hold words the later entries would change), then the words.
constexpr Replacement kLinux[] = {
    // The capture failed: there is no settings pane to open, but the session may be gone or
    // may not be one that can be filmed.
    {"Ouvrez le menu Pomme > Réglages Système > Confidentialité et sécurité > Enregistrement de "
     "l'écran, vérifiez qu'OVANE Vozada y est bien coché, puis rappelez votre interlocuteur pour "
     "recommencer.",
     "Vérifiez que votre session graphique est toujours ouverte — OVANE Vozada filme une session "
     "X11, pas une session Wayland —, relancez OVANE Vozada depuis cette session, puis rappelez "
     "votre interlocuteur pour recommencer."},
    // No prompt and no check box: the screen can be read or it cannot.
    {"Votre Mac va vous poser la question, puis ouvrir le bon réglage. Cochez la case en face de "
     "« OVANE Vozada ». Nous le voyons tout de suite, vous n'avez pas à revenir ici.",
     "Il n'y a pas de case à cocher : OVANE Vozada voit votre écran quand il est lancé dans votre "
     "session graphique X11 (une session Wayland ne le lui permet pas). Ce bouton vérifie de "
     "nouveau, et nous le voyons tout de suite."},
    // Input is refused because the display has no input-simulating extension, not for want of
    // a box ticked in a settings pane.
    {"Pour qu'il puisse aussi agir, il reste une case à cocher.",
     "Pour qu'il puisse aussi agir, votre session graphique devrait accepter les clics et les "
     "frappes simulés (l'extension XTEST), ce qui n'est pas le cas ici."},
    // Secure input is another program holding the keyboard (a password prompt, an open menu).
    {"saisie sécurisée active : frappes rejetées par macOS",
     "saisie sécurisée active : un autre programme tient le clavier, frappes rejetées"},
    {"saisie sécurisée active : macOS rejette les frappes synthétisées",
     "saisie sécurisée active : un autre programme tient le clavier, les frappes synthétisées "
     "sont rejetées"},
    {"touche sans équivalent macOS : ", "touche absente de la table des touches : "},
    {"votre Mac", "votre ordinateur"},
    {"Votre Mac", "Votre ordinateur"},
    {"ce Mac", "cet ordinateur"},
    {"Ce Mac", "Cet ordinateur"},
    {"Mon Mac", "Mon ordinateur"},
    {"macOS", "Linux"},
};

}  // namespace

std::string adapt(std::string text, Platform platform) {
    if (platform == Platform::macOS) {
        return text;
    }
    for (const auto& r : kLinux) {
        for (auto at = text.find(r.mac); at != std::string::npos;
             at = text.find(r.mac, at + r.other.size())) {
            text.replace(at, r.mac.size(), r.other);
        }
    }
    return text;
}

}  // namespace vazodizovo::PlatformWords

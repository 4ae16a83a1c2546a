#include "core/input/input_error.hpp"

namespace vazodizovo {

InputError InputError::unknownKeyCode(std::string code) {
    std::string text = "touche sans équivalent macOS : " + code;
    return {Case::unknownKeyCode, std::move(text), std::move(code)};
}

InputError InputError::accessibilityDenied() {
    return {Case::accessibilityDenied,
            "autorisation « Accessibilité » requise pour injecter des événements"};
}

InputError InputError::eventCreationFailed() {
    return {Case::eventCreationFailed, "création de l'événement CGEvent refusée"};
}

InputError InputError::secureInputActive() {
    return {Case::secureInputActive,
            "saisie sécurisée active : macOS rejette les frappes synthétisées"};
}

}  // namespace vazodizovo

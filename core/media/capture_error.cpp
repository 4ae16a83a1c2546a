/*
 * Builds each CaptureError case through the private constructor: a Case, a readable description
 * and, only where the case has them, the display id, the raw text and the display as it is now.
 * Equality compares those fields but not the description.
 */
#include "core/media/capture_error.hpp"

namespace vazodizovo {

CaptureError CaptureError::unknownDisplay(int displayId) {
    return {Case::unknownDisplay, "écran inconnu : " + std::to_string(displayId), displayId};
}

CaptureError CaptureError::streamFailed(const std::string& text) {
    return {Case::streamFailed, "flux de capture en échec : " + text, 0, text};
}

CaptureError CaptureError::screenRecordingDenied() {
    return {Case::screenRecordingDenied,
            "autorisation « Enregistrement de l'écran » refusée ou non accordée"};
}

CaptureError CaptureError::resized(DisplayInfo now) {
    std::string text =
        "l'écran partagé a changé de taille ou de place : " + std::to_string(now.pixelWidth) + "×" +
        std::to_string(now.pixelHeight) + " en " + std::to_string(now.originX) + "," +
        std::to_string(now.originY);
    // The id is read before `now` is moved into the result, because the order in which the braced
    // initializers' operands are evaluated around the move must not decide it.
    const int id = now.id;
    return {Case::resized, "flux de capture interrompu : " + text, id, text, std::move(now)};
}

CaptureError CaptureError::noDisplay() {
    return {Case::noDisplay, "aucun écran partageable"};
}

}  // namespace vazodizovo

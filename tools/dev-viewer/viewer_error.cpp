/*
 * Builds each ViewerError case with its French message. The private constructor pairs the Case,
 * read back by kind(), with the text passed to Error, so these factories are the only way to
 * create one.
 */
#include "tools/dev-viewer/viewer_error.hpp"

namespace vazodizovo::dev {

ViewerError ViewerError::decoderUnavailable(const std::string& why) {
    return {Case::decoderUnavailable, "décodeur H.264 indisponible : " + why};
}

ViewerError ViewerError::noPicture() {
    return {Case::noPicture, "aucune image décodée"};
}

ViewerError ViewerError::pictureFile(const std::string& path, const std::string& why) {
    return {Case::pictureFile, "fichier d'image " + path + " : " + why};
}

ViewerError ViewerError::badAction(const std::string& action, const std::string& why) {
    return {Case::badAction, "action « " + action + " » illisible : " + why};
}

}  // namespace vazodizovo::dev

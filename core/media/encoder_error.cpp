/*
 * Builds each EncoderError case with a French description that embeds its status or size. The same
 * number is kept as value(), so callers can compare errors without parsing text.
 */
#include "core/media/encoder_error.hpp"

#include <string>

namespace vazodizovo {

// The session-creation wording is the product's own and is kept on every platform.
EncoderError EncoderError::sessionCreation(std::int32_t status) {
    return {Case::sessionCreation,
            "création de la session VideoToolbox refusée (" + std::to_string(status) + ")", status};
}

EncoderError EncoderError::encodeFailed(std::int32_t status) {
    return {Case::encodeFailed, "encodage en échec (" + std::to_string(status) + ")", status};
}

EncoderError EncoderError::unsupportedNALLengthSize(int size) {
    return {
        Case::unsupportedNALLengthSize,
        "préfixe de longueur NAL de " + std::to_string(size) + " octets : le protocole en attend 4",
        size};
}

// The cases without a number keep value 0 through the constructor's default, so equality between
// them depends on the case alone.
EncoderError EncoderError::noFormatDescription() {
    return {Case::noFormatDescription, "échantillon sans description de format"};
}

EncoderError EncoderError::avccUnavailable() {
    return {Case::avccUnavailable, "boîte avcC introuvable"};
}

}  // namespace vazodizovo

/*
 * Builds each ProtoError with its French message and the numbers that equality compares. It also
 * defines msgTypeFrom here, which turns an unknown type byte into a badType error.
 */
#include "core/protocol/proto_error.hpp"

#include <cstdio>
#include <string>

#include "core/protocol/frame.hpp"
#include "core/protocol/msg_type.hpp"

namespace vazodizovo {

ProtoError ProtoError::badType(std::uint8_t byte) {
    char hex[8];
    // Two uppercase hex digits, so byte 7 becomes "0x07". The longest result, "0xFF" plus its
    // terminator, is 5 bytes and fits the 8-byte buffer.
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(byte));
    // The raw byte is also stored as value(), so callers do not need to parse the text.
    return {Case::badType, std::string("type de message inconnu : ") + hex, byte};
}

ProtoError ProtoError::tooLarge(std::uint64_t length) {
    return {Case::tooLarge,
            "charge utile de " + std::to_string(length) + " octets au-delà de la limite de " +
                std::to_string(Frame::maxPayload),
            length};
}

// got goes to value() and last to last(). Receiving 5 after 9 gives (5, 9).
ProtoError ProtoError::replayedSequence(std::uint64_t got, std::uint64_t last) {
    return {
        Case::replayedSequence,
        "rejeu détecté : séquence " + std::to_string(got) + " reçue après " + std::to_string(last),
        got, last};
}

// These cases carry no numbers, so any two of the same case compare equal.
ProtoError ProtoError::shortFrame() {
    return {Case::shortFrame,
            "trame tronquée : moins de " + std::to_string(Frame::headerLen) + " octets d'en-tête"};
}

ProtoError ProtoError::lengthMismatch() {
    return {Case::lengthMismatch, "longueur annoncée incohérente avec le tampon reçu"};
}

ProtoError ProtoError::aead() {
    return {Case::aead, "échec du déchiffrement authentifié"};
}

ProtoError ProtoError::badKeyLength() {
    return {Case::badKeyLength, "longueur de clé invalide (32 octets attendus)"};
}

ProtoError ProtoError::nonContributoryKey() {
    return {Case::nonContributoryKey,
            "clé publique du pair non contributoire : secret partagé nul (§3.1)"};
}

// msgTypeFromRaw scans kAllMsgTypes, so any byte not listed there, for example 0x00, throws.
MsgType msgTypeFrom(std::uint8_t byte) {
    if (auto t = msgTypeFromRaw(byte)) {
        return *t;
    }
    throw ProtoError::badType(byte);
}

}  // namespace vazodizovo

/*
 * Builds each tunnel error with its French description. Only unexpected and closed record extra
 * fields; the others keep the defaults, which equality still compares.
 */
#include "core/tunnel/tunnel_error.hpp"

#include <cstdio>

namespace vazodizovo {

TunnelError TunnelError::unexpected(MsgType type, std::string state) {
    char hex[8];
    // Writes the type's raw value as two uppercase hex digits: 10 gives "0A", so the text reads
    // "message 0x0A ...".
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(rawValue(type)));
    TunnelError e(Case::unexpected,
                  std::string("message 0x") + hex + " inattendu dans l'état " + state);
    e.type_ = type;
    e.text_ = std::move(state);
    return e;
}

TunnelError TunnelError::closed(int code, std::optional<std::string> reason) {
    std::string text = "connexion fermée par le relais (code " + std::to_string(code) + ")";
    // The reason is shown after a dash only when it is present and non-empty, but it is stored as
    // received either way.
    if (reason && !reason->empty()) {
        text += " \u2014 " + *reason;
    }
    TunnelError e(Case::closed, std::move(text));
    e.code_ = code;
    e.reason_ = std::move(reason);
    return e;
}

TunnelError TunnelError::textMessageReceived() {
    return {Case::textMessageReceived,
            "message texte reçu : le protocole n'accepte que du binaire"};
}

TunnelError TunnelError::peerKeyInvalid() {
    return {Case::peerKeyInvalid, "clé publique du pair illisible"};
}

TunnelError TunnelError::notEstablished() {
    return {Case::notEstablished, "session non établie : aucune clé dérivée"};
}

TunnelError TunnelError::consentPending() {
    return {Case::consentPending,
            "le client n'a pas encore confirmé l'empreinte : aucune image ne peut partir (§5)"};
}

}  // namespace vazodizovo

/*
 * Turns the command line and a session's end state into one French sentence for stderr.
 * optionsProblem runs first and returns an empty string when its checks pass. failureReason splits
 * on whether the agent was reached and maps close codes to causes. It returns nothing only when
 * the agent was reached and the link ended with neither a close code nor a link error.
 */
#include "tools/dev-viewer/viewer_failure.hpp"

#include <algorithm>
#include <cctype>

namespace vazodizovo::dev {

std::string optionsProblem(const ViewerOptions& options) {
    const auto& url = options.relayUrl;
    if (url.rfind("ws://", 0) != 0 && url.rfind("wss://", 0) != 0) {
        return "adresse de relais inexploitable : « " + url +
               " » (ws://HÔTE:PORT/ws/agent ou wss://… attendu, telle que le relais l'affiche)";
    }
    // The session code is checked only when no host is given: "123456" passes, while "12345" and
    // "12a456" fail.
    if (options.host.empty()) {
        const auto& code = options.code;
        bool digits = code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) {
                          // The unsigned char cast keeps std::isdigit defined for non-ASCII bytes.
                          return std::isdigit(static_cast<unsigned char>(c));
                      });
        if (!digits) {
            return "code de séance invalide : « " + code + " » (six chiffres attendus)";
        }
    }
    return {};
}

std::optional<std::string> failureReason(const ViewerStats& stats, bool gotWords,
                                         const ViewerOptions& options) {
    if (!gotWords) {
        if (!stats.closeCode) {
            if (stats.linkError) {
                return "impossible de joindre le relais à " + options.relayUrl + " : " +
                       *stats.linkError;
            }
            return std::string("aucune réponse du relais ni de l'agent avant la fin du délai");
        }
        switch (*stats.closeCode) {
            case 4408:
                // The same code 4408 is reported as a bad code or as a missing host session,
                // depending on how the viewer joined.
                return options.host.empty()
                           ? "code inconnu, expiré ou déjà utilisé : " + options.code
                           : "aucune séance de ce poste rattaché n'attend : " + options.host;
            case 4429:
                return std::string(
                    "trop de codes erronés depuis ce poste : réessayez dans une minute");
            case 4401:
                return std::string("le relais exige le jeton d'opérateur affiché à son démarrage");
            default:
                return "connexion fermée par le relais avant la séance (code " +
                       std::to_string(*stats.closeCode) + ")";
        }
    }
    // Once the agent was reached, an end with neither close code nor link error counts as success.
    if (!stats.closeCode) {
        if (stats.linkError) {
            return "liaison perdue avec le relais : " + *stats.linkError;
        }
        return std::nullopt;
    }
    switch (*stats.closeCode) {
        case 4403:
            return std::string(
                "la personne a refusé les mots de vérification (ou arrêté avant "
                "de les confirmer)");
        case 4002:
            return std::string("la personne a arrêté le partage : séance fermée par l'agent");
        case 4400:
            return std::string("l'agent a fermé la séance : message incompris (protocole)");
        case 4408:
            return std::string("la séance a expiré");
        default:
            return "séance fermée par l'agent ou le relais (code " +
                   std::to_string(*stats.closeCode) + ")";
    }
}

}  // namespace vazodizovo::dev

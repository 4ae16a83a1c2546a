#pragma once
// The texts shown when an operator announces a session without the person's consent. The
// operator name and the reason given here are already cleaned for display.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vazodizovo {

// A forced session has started.
struct ForcedSessionText {
    ForcedSessionText() = delete;

    static constexpr std::string_view title = "Séance démarrée SANS votre accord";
    static constexpr std::string_view noReason =
        "Aucun motif ne nous a été communiqué, alors qu'il est obligatoire.";
    static constexpr std::string_view recourse =
        "Vous pouvez y mettre fin immédiatement : le bouton rouge, en bas de cette fenêtre, "
        "arrête tout.";

    static std::string who(std::string_view operatorName);
    // None when the reason is absent or empty.
    static std::optional<std::string> why(std::optional<std::string_view> reason);
    // Always four lines: title, who, why or else noReason, recourse.
    static std::vector<std::string> lines(std::string_view operatorName,
                                          std::optional<std::string_view> reason);
};

// A forced session was refused.
struct ForcedRefusalText {
    ForcedRefusalText() = delete;

    static constexpr std::string_view title = "Tentative d'accès SANS votre accord \u2014 REFUSÉE";
    static constexpr std::string_view recourse =
        "Rien n'a été partagé. Si vous n'attendiez aucun dépannage, signalez-le : ce n'est pas "
        "un incident ordinaire.";

    static std::string who(std::string_view operatorName);
    static std::string ground(bool enrolled);
    // None when the reason is absent or empty.
    static std::optional<std::string> why(std::optional<std::string_view> reason);
    // title, who, ground, then why only when there is one, then recourse.
    static std::vector<std::string> lines(std::string_view operatorName,
                                          std::optional<std::string_view> reason, bool enrolled);
};

}  // namespace vazodizovo

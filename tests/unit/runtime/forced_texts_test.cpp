/*
 * Checks the French notices shown when someone takes control of this machine without consent.
 * ForcedSessionText::lines always gives four lines: title, who is watching, a reason line and the
 * way to end the session. ForcedRefusalText::lines gives four or five lines, and its third line
 * depends on whether the machine is enrolled.
 */
#include "core/runtime/forced_texts.hpp"

#include <gtest/gtest.h>

namespace vazodizovo {
namespace {

using Lines = std::vector<std::string>;

// An absent reason and an empty string both fall back to the same no-reason sentence, so all three
// calls give the same four-entry list apart from the third line.
TEST(ForcedSessionText, AlwaysFourLines) {
    const std::string title = "Séance démarrée SANS votre accord";
    const std::string who =
        "Jeanne Martin voit votre écran en ce moment. La séance n'a pas attendu votre réponse.";
    const std::string recourse =
        "Vous pouvez y mettre fin immédiatement : le bouton rouge, en bas de cette fenêtre, "
        "arrête tout.";
    const std::string noReason =
        "Aucun motif ne nous a été communiqué, alors qu'il est obligatoire.";
    EXPECT_EQ(
        ForcedSessionText::lines("Jeanne Martin", "panne urgente"),
        (Lines{title, who, "Motif indiqué par cette personne : « panne urgente »", recourse}));
    EXPECT_EQ(ForcedSessionText::lines("Jeanne Martin", std::nullopt),
              (Lines{title, who, noReason, recourse}));
    EXPECT_EQ(ForcedSessionText::lines("Jeanne Martin", ""),
              (Lines{title, who, noReason, recourse}));
    // why() treats nullopt and "" alike, returning nullopt for both, just as lines() does when it
    // picks the third line.
    EXPECT_EQ(ForcedSessionText::why(std::nullopt), std::nullopt);
    EXPECT_EQ(ForcedSessionText::why(""), std::nullopt);
}

TEST(ForcedRefusalText, FourOrFiveLines) {
    const std::string title = "Tentative d'accès SANS votre accord — REFUSÉE";
    const std::string who = "Paul a demandé à prendre la main sur ce Mac sans vous le demander.";
    const std::string enrolled =
        "Vous n'avez pas autorisé cela sur ce poste : la connexion a été coupée.";
    const std::string anonymous =
        "Ce poste n'est rattaché à aucune entreprise — personne n'a ce droit ici. La connexion "
        "a été coupée.";
    const std::string recourse =
        "Rien n'a été partagé. Si vous n'attendiez aucun dépannage, signalez-le : ce n'est pas "
        "un incident ordinaire.";
    struct Row {
        std::optional<std::string> reason;
        bool enrolled;
        Lines expected;
    };
    // Each row is one combination. With no reason or an empty one there are four lines. A
    // non-empty reason adds a fifth "Motif invoqué" line just before the recourse line. The
    // enrolled flag only swaps the third line between the enrolled and anonymous wording.
    const Row rows[] = {
        {std::nullopt, true, {title, who, enrolled, recourse}},
        {"", false, {title, who, anonymous, recourse}},
        {"mise à jour",
         false,
         {title, who, anonymous, "Motif invoqué : « mise à jour »", recourse}},
        {"audit", true, {title, who, enrolled, "Motif invoqué : « audit »", recourse}},
    };
    for (const auto& row : rows) {
        // The string_view points into row.reason, which stays alive for the whole loop because
        // rows does.
        std::optional<std::string_view> reason;
        if (row.reason) {
            reason = *row.reason;
        }
        EXPECT_EQ(ForcedRefusalText::lines("Paul", reason, row.enrolled), row.expected)
            << row.reason.value_or("<none>");
    }
}

}  // namespace
}  // namespace vazodizovo

// The screens of a session, from the request to its end.
#include <algorithm>
#include <iterator>

#include "app/coordinator/screen_parts.hpp"
#include "core/runtime/forced_texts.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {
namespace screens {

void starting(std::vector<Block>& out) {
    out.push_back(title("Nous demandons un code à notre service…"));
    out.push_back(
        text("Cela prend quelques secondes. Votre écran n'est pas partagé, "
             "et personne ne peut le voir."));
}

// When no code is set, the code block shows an empty string. The countdown is recomputed from
// in.now, so the block changes as time passes between builds.
void sessionCode(const ScreenInputs& in, std::vector<Block>& out) {
    const auto& s = in.state;
    out.push_back(title("Lisez ce code à votre interlocuteur"));
    out.push_back(make(Kind::code, s.code.value_or("")));
    out.push_back(make(Kind::countdown, SessionState::validityText(s.codeRemaining(in.now))));
    out.push_back(emphasis("Puis attendez ici, sans rien faire d'autre."));
    out.push_back(
        text("Tant que personne n'a saisi ce code, personne ne voit votre écran. Dès que votre "
             "interlocuteur l'aura saisi, il vous lira QUATRE MOTS que vous comparerez avec ceux "
             "affichés ici."));
    out.push_back(panel("exclamationmark.triangle.fill", {},
                        {"Ne communiquez ce code qu'à la personne que vous avez appelée "
                         "vous-même."},
                        Tone::warning));
}

void enrolledWaiting(std::vector<Block>& out) {
    out.push_back(headline("checkmark.seal.fill", "Ce Mac est prêt", Tone::success));
    out.push_back(emphasis("Vous n'avez rien à faire."));
    out.push_back(
        text("Aucun code à lire : ce Mac est reconnu. Votre technicien peut démarrer une séance, "
             "et vous serez invité à l'accepter avant que votre écran ne soit partagé."));
}

// Two variants, chosen by waitsAsEnrolledHost. An enrolled host is only asked for consent, with
// its tenant or a generic fallback named. Any other host gets the four words to compare and the
// name relayed by the service, with a fallback when none came.
void consentGate(const ScreenInputs& in, std::vector<Block>& out, std::vector<Block>& pinned) {
    const auto& s = in.state;
    const bool enrolledHost = s.waitsAsEnrolledHost();
    if (enrolledHost) {
        out.push_back(title("Votre accord est demandé"));
        out.push_back(text("Votre Mac est rattaché à " +
                           s.enrolledTenant.value_or("votre entreprise") +
                           ". Son identité vient d'être vérifiée automatiquement — vous n'avez "
                           "aucun code ni aucun mot à comparer. Il reste votre accord."));
        out.push_back(panel(
            "exclamationmark.triangle.fill", {},
            {"Si vous ne vous attendiez pas à cette demande, refusez : c'est la bonne réaction, et "
             "cela n'a aucune conséquence. Rappelez ensuite votre entreprise sur son numéro "
             "habituel."},
            Tone::warning));
    } else {
        out.push_back(title("Vérifions ensemble à qui vous parlez"));
        out.push_back(
            text("Votre interlocuteur va maintenant vous lire QUATRE MOTS. Écoutez-les, "
                 "et comparez-les un par un avec ceux-ci."));
        out.push_back(fingerprintPanel(s.fingerprint.value_or("")));
        out.push_back(panel("person.crop.circle.badge.questionmark",
                            "Ce que le service nous annonce",
                            {s.relayOperatorName.value_or("(nom non communiqué)"),
                             "Ce nom nous est transmis par notre service : nous ne pouvons pas "
                             "le vérifier. Ce sont les quatre mots ci-dessus qui font foi."},
                            Tone::plain));
        out.push_back(panel(
            "exclamationmark.triangle.fill", {},
            {"Si les mots ne correspondent pas, arrêtez : c'est la bonne réaction, et cela n'a "
             "aucune conséquence. Rappelez ensuite votre interlocuteur sur son numéro habituel."},
            Tone::warning));
    }
    // Both variants pin the same two actions, confirmFingerprint and refuseFingerprint. Only the
    // labels and details differ.
    pinned.push_back(choice(
        "checkmark.circle",
        enrolledHost ? "J'accepte de partager mon écran" : "Ce sont bien ces quatre mots",
        enrolledHost ? "Votre technicien verra votre écran" : "Démarrer le partage de mon écran",
        Tone::success, ScreenAction::confirmFingerprint));
    pinned.push_back(
        choice("xmark.octagon", enrolledHost ? "Je refuse" : "Ce ne sont PAS les mêmes",
               "Tout arrêter immédiatement", Tone::danger, ScreenAction::refuseFingerprint));
}

// Returns nothing when no forced session was refused. Otherwise the first text line becomes the
// panel heading and is removed, and the remaining lines form the panel body.
std::optional<Block> refusedForcedPanel(const SessionState& s) {
    if (!s.refusedForcedSession) {
        return std::nullopt;
    }
    const auto& r = *s.refusedForcedSession;
    // The optional reason is passed as a view into r.reason, which stays alive for the whole call.
    auto lines = ForcedRefusalText::lines(
        r.operatorName, r.reason ? std::optional<std::string_view>(*r.reason) : std::nullopt,
        r.enrolled);
    std::string heading = lines.front();
    lines.erase(lines.begin());
    return panel("exclamationmark.triangle.fill", std::move(heading), std::move(lines),
                 Tone::danger);
}

void sharing(const ScreenInputs& in, std::vector<Block>& out) {
    const auto& s = in.state;
    out.push_back(headline("record.circle", "Votre écran est partagé", Tone::danger));
    out.push_back(text(
        "Votre interlocuteur voit votre écran en direct. Vous gardez la main : le bouton rouge, "
        "en bas de cette fenêtre, arrête tout immédiatement."));
    // A forced session adds a danger panel built the same way: the first line is the heading, the
    // rest is the body.
    if (s.forcedSession) {
        const auto& f = *s.forcedSession;
        auto lines = ForcedSessionText::lines(
            f.operatorName, f.reason ? std::optional<std::string_view>(*f.reason) : std::nullopt);
        std::string heading = lines.front();
        lines.erase(lines.begin());
        out.push_back(panel("exclamationmark.triangle.fill", std::move(heading), std::move(lines),
                            Tone::danger));
    }
}

void reconnecting(const ScreenInputs& in, std::vector<Block>& out) {
    out.push_back(title("La connexion a été perdue"));
    out.push_back(
        text("Votre écran n'est plus partagé. Nous nous reconnectons tout seuls : vous n'avez "
             "rien à faire, et vous pouvez tout arrêter avec le bouton rouge."));
    // Without link-loss details only the title and the reassurance text are shown.
    if (const auto& loss = in.state.linkLoss; loss) {
        out.push_back(caption(loss->message));
        // The delay is rounded to the nearest second by adding 0.5 and truncating, then clamped at
        // zero. For example 2.6 becomes 3, 2.4 becomes 2, and -0.7 becomes 0.
        const long seconds = std::max(0L, static_cast<long>(loss->retryIn + 0.5));
        out.push_back(caption("Nouvel essai dans " + std::to_string(seconds) + " s (tentative " +
                              std::to_string(loss->attempt) + ")."));
    }
}

void ended(const ScreenInputs& in, std::vector<Block>& out) {
    const auto& s = in.state;
    out.push_back(title("La séance est terminée"));
    std::string message;
    std::string detail;
    // If no ending was recorded, a generic unknown ending supplies the message and detail. Its
    // wording depends on whether this was an enrolled host.
    if (s.ended) {
        message = s.ended->message;
        detail = s.ended->technicalDetail;
    } else {
        const auto unknown = SessionEnding::unknown("fin de séance sans cause renseignée");
        message = unknown.clientMessage(s.waitsAsEnrolledHost());
        detail = unknown.technicalDetail();
    }
    out.push_back(text(message));
    // This is said only when the recorded ending marks the person's answer as too late.
    if (s.ended && s.ended->answeredTooLate) {
        out.push_back(
            text("Votre réponse est arrivée après la fin de la séance : elle n'a rien "
                 "déclenché, et personne n'a vu votre écran."));
    }
    if (s.ended) {
        // The headline appears only when something was actually restored (see
        // restorationSentence).
        if (auto line = restorationSentence(s.ended->releasedKeys, s.ended->clipboardRestored)) {
            out.push_back(headline("checkmark.circle.fill", *line, Tone::success));
        }
    }
    out.push_back(button("Nouvelle séance", ScreenAction::requestSession,
                         "arrow.uturn.backward.circle", Tone::info));
    // A failed ending's detail is also in the log: it is listed once, first.
    std::vector<std::string> support{detail};
    std::copy_if(s.diagnostics.begin(), s.diagnostics.end(), std::back_inserter(support),
                 [&detail](const std::string& line) { return line != detail; });
    // Whether the section is unfolded comes from the front end's own view state, toggled through
    // toggleSupportDetails.
    out.push_back(disclosure("Détails pour le support", std::move(support),
                             in.view.supportDetailsOpen, ScreenAction::toggleSupportDetails));
}

void stopping(std::vector<Block>& out) {
    out.push_back(title("Nous arrêtons la séance…"));
    out.push_back(
        text("Votre écran n'est plus partagé. Nous remettons votre poste comme il était : "
             "les touches encore enfoncées sont relâchées, et votre presse-papiers vous "
             "est rendu."));
}

}  // namespace screens

// Builds one clause per restored item. Zero or negative key counts add nothing. One key gets the
// singular clause, and more keys get a counted plural. For example, 3 keys with the clipboard
// restored give "…: 3 touches restées enfoncées ont été relâchées, votre presse-papiers vous a été
// rendu."
std::optional<std::string> restorationSentence(int releasedKeys, bool clipboardRestored) {
    std::vector<std::string> parts;
    if (releasedKeys == 1) {
        parts.emplace_back("une touche restée enfoncée a été relâchée");
    } else if (releasedKeys > 1) {
        parts.push_back(std::to_string(releasedKeys) +
                        " touches restées enfoncées ont été relâchées");
    }
    if (clipboardRestored) {
        parts.emplace_back("votre presse-papiers vous a été rendu");
    }
    // Nothing was released and the clipboard was not restored, so the caller shows no sentence.
    if (parts.empty()) {
        return std::nullopt;
    }
    return "Votre poste a été remis comme il était : " + text::joined(parts, ", ") + ".";
}

}  // namespace vazodizovo

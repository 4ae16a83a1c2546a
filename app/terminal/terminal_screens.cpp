#include "app/terminal/terminal_screens.hpp"

#include "core/runtime/forced_texts.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {
namespace {

using A = TerminalAction;
using P = SessionPhase;

struct Builder {
    TerminalScreen screen;
    void line(std::string text) { screen.lines.push_back(std::move(text)); }
    void blank() {
        if (!screen.lines.empty() && !screen.lines.back().empty()) {
            screen.lines.emplace_back();
        }
    }
    void choice(std::string label, A action) {
        screen.choices.push_back({std::move(label), action});
    }
};

std::string pillText(P phase) {
    switch (phase) {
        case P::welcome:
            return "Rien n'est démarré";
        case P::starting:
            return "Connexion…";
        case P::waitingForOperator:
            return "En attente de votre interlocuteur";
        case P::comparingFingerprint:
            return "Votre écran n'est pas partagé";
        case P::sharing:
            return "Votre écran est partagé";
        case P::reconnecting:
            return "Reconnexion…";
        case P::stopping:
            return "Arrêt en cours";
        case P::ended:
            return "Terminé";
    }
    return {};
}

std::string pillDot(const SessionState& s) {
    if (s.phase == P::ended) {
        return "(gris)";
    }
    if (s.phase == P::stopping) {
        return "(orange)";
    }
    if (s.phase == P::sharing || s.isScreenShared()) {
        return "(rouge)";
    }
    return "(vert)";
}

std::string stopLabel(P phase) {
    switch (phase) {
        case P::welcome:
        case P::ended:
            return "Fermer OVANE Vozada";
        case P::sharing:
            return "TERMINER la séance";
        case P::stopping:
            return "Arrêt en cours…";
        default:
            return "Tout arrêter";
    }
}

std::string stopCaption(P phase) {
    switch (phase) {
        case P::welcome:
            return "Rien n'est démarré. Vous décidez du moment.";
        case P::starting:
        case P::waitingForOperator:
            return "Personne ne voit votre écran pour l'instant.";
        case P::comparingFingerprint:
            return "Personne ne voit votre écran tant que vous n'avez pas répondu.";
        case P::sharing:
            return "Vous pouvez tout arrêter à tout moment, sans prévenir personne.";
        case P::reconnecting:
            return "Personne ne voit votre écran pendant la reconnexion.";
        case P::stopping:
            return "Nous coupons la séance et remettons votre poste en état.";
        case P::ended:
            return "La séance est terminée. Personne ne voit votre écran.";
    }
    return {};
}

std::string wordsLine(const std::string& words) {
    // The four words on a line of their own, joined by " · ".
    std::string out;
    std::size_t start = 0;
    while (start <= words.size()) {
        auto end = words.find(' ', start);
        if (end == std::string::npos) {
            end = words.size();
        }
        if (end > start) {
            if (!out.empty()) {
                out += " · ";
            }
            out += words.substr(start, end - start);
        }
        start = end + 1;
    }
    return out;
}

void keychainNotice(Builder& b, const KeychainMode& mode, bool enrolled) {
    const auto lines = mode.warningLines();
    if (lines.empty()) {
        return;
    }
    b.blank();
    if (mode.isUnavailable()) {
        b.line("/!\\ Ce Mac ne peut pas conserver son rattachement");
        b.line(
            "Ce Mac ne peut pas conserver la clé qu'un rattachement exige. Aucun rattachement ne "
            "sera enregistré, et nous préférons vous le dire plutôt que de vous laisser croire "
            "le contraire. Vos dépannages restent possibles avec un code à six chiffres, comme "
            "d'habitude. Signalez-le à votre interlocuteur.");
    } else if (enrolled) {
        b.line("/!\\ Ce Mac conserve son rattachement en mode dégradé");
        b.line(
            "Le rattachement de ce Mac à votre entreprise fonctionne, mais sa clé n'est pas "
            "rangée à l'endroit le plus protégé de macOS : cette version du programme n'y a pas "
            "droit. Vos séances restent chiffrées de bout en bout et rien d'autre ne change. "
            "Signalez-le à votre interlocuteur : c'est une version à mettre à jour.");
    } else {
        b.line("/!\\ Ce Mac ne pourrait pas protéger un rattachement au mieux");
        b.line(
            "Ce Mac n'est rattaché à aucune entreprise pour l'instant. Si vous le rattachiez, sa "
            "clé ne serait pas rangée à l'endroit le plus protégé de macOS : cette version du "
            "programme n'y a pas droit. Vos séances restent chiffrées de bout en bout et vos "
            "dépannages par code à six chiffres ne changent pas. Signalez-le à votre "
            "interlocuteur : c'est une version à mettre à jour.");
    }
    b.line("Détails pour le support :");
    for (const auto& line : lines) {
        b.line("  " + line);
    }
}

void banners(Builder& b, const TerminalView& v) {
    const auto& s = v.state;
    if (!s.isAlive()) {
        return;
    }
    if (s.showsObservationOnlyBanner()) {
        b.line("/!\\ Observation seule");
        b.line(
            s.operatorBlockedByAccessibility
                ? "Votre interlocuteur vient d'essayer de cliquer ou de taper sur votre Mac, et "
                  "votre Mac l'a refusé. Il voit votre écran et peut vous guider à la voix. Pour "
                  "qu'il puisse aussi agir, il reste une case à cocher."
                : "La séance a commencé : votre interlocuteur voit votre écran et vous guide à "
                  "la voix. Il ne peut ni cliquer ni taper à votre place. Vous pouvez l'y "
                  "autoriser maintenant, ou ne pas le faire du tout.");
        b.choice("Autoriser le clavier et la souris", A::grantAccessibility);
        b.blank();
    }
    if (s.secureInputActive) {
        b.line("/!\\ Une fenêtre vous demande un mot de passe");
        b.line(
            "Tapez-le VOUS-MÊME, au clavier. C'est normal : votre Mac ne laisse personne d'autre "
            "saisir un mot de passe, et c'est exactement ce qui vous protège. Votre "
            "interlocuteur voit votre écran et sa souris fonctionne toujours ; seul son clavier "
            "est mis de côté le temps de la saisie.");
        b.blank();
    }
    if (s.clipboardRejected) {
        b.line("/!\\ " + s.clipboardRejected->clientMessage());
        b.blank();
    }
}

void enrolmentSection(Builder& b, const TerminalView& v) {
    const auto& e = v.enrolment;
    b.blank();
    if (!std::holds_alternative<EnrolmentProgress::Idle>(e.step)) {
        b.line("Rattachement de ce Mac");
        if (e.as<EnrolmentProgress::Connecting>()) {
            b.line("Connexion à notre service…");
            b.choice("Annuler le rattachement", A::cancelEnrolment);
        } else if (e.as<EnrolmentProgress::WaitingForOperator>()) {
            b.line("Code accepté. Votre interlocuteur va le saisir de son côté.");
            b.line("Patientez. Rien n'est encore rattaché, et votre écran n'est pas partagé.");
            b.choice("Annuler le rattachement", A::cancelEnrolment);
        } else if (const auto* comparing = e.as<EnrolmentProgress::ComparingFingerprint>()) {
            b.line("Votre interlocuteur s'annonce sous le nom : " +
                   e.operatorName.value_or(std::string(text::kNameNotGiven)));
            b.line("Votre interlocuteur va maintenant vous lire QUATRE MOTS.");
            b.line("Les quatre mots de cette séance");
            b.line(wordsLine(comparing->words));
            b.line(
                "Ces quatre mots sont calculés sur votre Mac. Personne ne peut les choisir à "
                "votre place.");
            b.line(
                "Ne rattachez ce Mac que si les quatre mots correspondent, dans le même ordre. "
                "S'ils diffèrent, quelqu'un s'est intercalé : refusez.");
            b.choice("Ce sont bien ces quatre mots — Rattacher ce Mac à cette entreprise",
                     A::confirmEnrolment);
            b.choice("Ce ne sont PAS les mêmes — Ne rien rattacher, et tout arrêter",
                     A::refuseEnrolment);
        } else if (const auto* done = e.as<EnrolmentProgress::Done>()) {
            b.line("Ce Mac est rattaché");
            b.line("Il apparaîtra sous le nom « " + done->hostName + " ».");
            b.line(done->forceAllowed ? "Vous avez autorisé un accès sans votre accord en cas "
                                        "d'urgence. Vous en serez averti à l'écran à chaque fois."
                                      : "Votre accord sera demandé avant chaque séance.");
            b.choice("Terminer", A::dismissEnrolment);
        } else if (const auto* failed = e.as<EnrolmentProgress::Failed>()) {
            b.line("Le rattachement n'a pas abouti");
            b.line(failed->message);
            b.line("Détails pour le support : " + failed->technicalDetail);
            b.choice("Revenir", A::dismissEnrolment);
        }
        return;
    }
    if (const auto& record = v.enrolmentState.record()) {
        b.line("Ce Mac est rattaché");
        b.line("Sous le nom : " + record->hostNameForDisplay());
        b.line(std::string("[") + (record->forceAllowed ? "x" : " ") +
               "] Autoriser un accès sans mon accord, en cas d'urgence");
        b.line(
            record->forceAllowed
                ? "C'est autorisé aujourd'hui. Un technicien de votre entreprise peut ouvrir une "
                  "séance sans attendre votre réponse — un bandeau vous le dira, et ce sera "
                  "inscrit au journal."
                : "Votre accord est TOUJOURS demandé.");
        b.line(
            "Ce réglage prendra effet à la prochaine connexion : il fait partie de ce que votre "
            "Mac signe, et c'est ce qui empêche votre entreprise de le changer elle-même.");
        b.choice("Autoriser un accès sans mon accord, en cas d'urgence", A::toggleForceAllowed);
        if (v.confirmsWithdrawal) {
            b.line("Retirer ce Mac de " + record->tenantNameForDisplay());
            b.line(
                "Votre Mac cessera immédiatement d'être reconnu : plus aucune séance ne pourra "
                "démarrer sans que vous lisiez un code. En revanche, son nom restera visible "
                "dans la liste de votre entreprise — nous ne pouvons pas l'effacer de leur "
                "côté. Demandez-leur de le retirer.");
            b.choice("Annuler", A::cancelWithdrawal);
            b.choice("Retirer ce Mac", A::withdraw);
        } else {
            b.choice("Retirer ce Mac de cette entreprise…", A::askWithdrawal);
        }
        if (!v.settingsFailure.empty()) {
            b.line(v.settingsFailure);
        }
        return;
    }
    b.line("Ce Mac appartient à une entreprise cliente d'OVANE ?");
    b.line(
        "Rattacher ce Mac évite d'avoir à lire un code à chaque dépannage. Vous n'aurez à le "
        "faire qu'UNE FOIS, et votre accord restera demandé avant chaque séance.");
    b.line("Ce code vous est donné par votre entreprise, pas par la personne qui vous appelle.");
    b.choice("Rattacher ce Mac", A::beginEnrolment);
}

void welcome(Builder& b, const TerminalView& v) {
    const auto& s = v.state;
    const bool enrolled = v.enrolmentState.isEnrolled();
    b.line("Vous allez être dépanné à distance");
    b.line(
        "Un technicien d'OVANE va vous aider sur votre Mac. Rien ne commence tant que vous ne "
        "l'avez pas décidé, et vous pouvez tout arrêter d'un seul clic, à n'importe quel "
        "moment.");
    b.blank();
    b.line("Comment cela va se passer");
    const char* steps[3];
    if (enrolled) {
        steps[0] =
            "Votre technicien démarre la séance depuis sa console. Vous n'avez ni code à "
            "demander, ni rien à lire au téléphone.";
        steps[1] =
            "L'identité de ce Mac est vérifiée automatiquement, par sa clé — c'est ce qui "
            "remplace les quatre mots.";
        steps[2] =
            "On vous demande alors d'accepter. Tant que vous n'avez pas accepté, personne "
            "ne voit votre écran.";
    } else {
        steps[0] = "Vous demandez un code, et vous le lisez à votre interlocuteur au téléphone.";
        steps[1] =
            "Il vous lit alors QUATRE MOTS. Vous les comparez avec ceux qui s'afficheront "
            "ici.";
        steps[2] =
            "S'ils correspondent — et seulement dans ce cas — vous démarrez le partage de "
            "votre écran.";
    }
    for (int i = 0; i < 3; ++i) {
        b.line(std::to_string(i + 1) + ". " + steps[i]);
    }
    b.blank();
    b.line("Ce que votre Mac doit autoriser");
    const bool screen = s.permissions.screenRecording;
    b.line(std::string(screen ? "[ok] " : "[!] ") + "Voir votre écran");
    if (!screen) {
        b.line(
            "Sans cette autorisation, votre interlocuteur ne verra rien et ne pourra pas vous "
            "aider.");
        b.line(
            "Votre Mac va vous poser la question, puis ouvrir le bon réglage. Cochez la case en "
            "face de « OVANE Vozada ». Nous le voyons tout de suite, vous n'avez pas à revenir "
            "ici.");
        b.choice("Autoriser et ouvrir le réglage", A::grantScreenRecording);
    } else if (s.screenCaptureAnswers) {
        b.line(
            "C'est autorisé. Votre écran ne sera partagé qu'après votre confirmation, et jamais "
            "avant.");
    } else {
        b.line(
            "C'est bon, merci. Il faut maintenant refermer OVANE Vozada et le rouvrir : votre "
            "Mac ne nous montre votre écran qu'au prochain démarrage du programme.");
        b.choice("Refermer et rouvrir OVANE Vozada", A::relaunch);
    }
    const bool access = s.permissions.accessibility;
    b.line(std::string(access ? "[ok] " : "[!] ") + "Utiliser votre clavier et votre souris");
    if (access) {
        b.line("C'est autorisé. Votre interlocuteur pourra vous aider directement.");
    } else {
        b.line(
            "Ce n'est PAS obligatoire. Sans cela, la séance a lieu quand même : votre "
            "interlocuteur voit votre écran et vous guide à la voix. Vous pourrez aussi "
            "l'autoriser plus tard, pendant la séance.");
        b.choice("Autoriser aussi (facultatif)", A::grantAccessibility);
    }
    b.blank();
    // Offered even without the permission: over SSH or without a display the request then ends
    // as a start failure that says why, instead of a choice that cannot be made.
    b.choice("Demander un code de séance", A::requestSession);
    b.line(screen ? "Ce bouton demande un code à notre service. Il ne partage rien."
                  : "Ce bouton s'activera dès que votre Mac nous aura autorisés à voir votre "
                    "écran.");
    enrolmentSection(b, v);
}

void consentGate(Builder& b, const TerminalView& v) {
    const auto& s = v.state;
    const bool enrolled = s.waitsAsEnrolledHost();
    if (enrolled) {
        b.line("Votre accord est demandé");
        b.line("Votre Mac est rattaché à " + s.enrolledTenant.value_or("votre entreprise") +
               ". Son identité vient d'être vérifiée automatiquement — vous n'avez aucun code ni "
               "aucun mot à comparer. Il reste votre accord.");
        b.line(
            "Si vous ne vous attendiez pas à cette demande, refusez : c'est la bonne réaction, "
            "et cela n'a aucune conséquence. Rappelez ensuite votre entreprise sur son numéro "
            "habituel.");
        b.choice("J'accepte de partager mon écran — Votre technicien verra votre écran",
                 A::confirm);
        b.choice("Je refuse — Tout arrêter immédiatement", A::refuse);
        return;
    }
    b.line("Vérifions ensemble à qui vous parlez");
    b.line(
        "Votre interlocuteur va maintenant vous lire QUATRE MOTS. Écoutez-les, et comparez-les "
        "un par un avec ceux-ci.");
    b.blank();
    b.line("Les quatre mots de cette séance");
    b.line(wordsLine(s.fingerprint.value_or("")));
    b.line(
        "Ces quatre mots sont calculés sur votre Mac. Personne ne peut les choisir à votre "
        "place.");
    b.blank();
    b.line("Ce que le service nous annonce");
    b.line(s.relayOperatorName.value_or(std::string(text::kNameNotGiven)));
    b.line(
        "Ce nom nous est transmis par notre service : nous ne pouvons pas le vérifier. Ce sont "
        "les quatre mots ci-dessus qui font foi.");
    b.blank();
    b.line(
        "Si les mots ne correspondent pas, arrêtez : c'est la bonne réaction, et cela n'a "
        "aucune conséquence. Rappelez ensuite votre interlocuteur sur son numéro habituel.");
    b.choice("Ce sont bien ces quatre mots — Démarrer le partage de mon écran", A::confirm);
    b.choice("Ce ne sont PAS les mêmes — Tout arrêter immédiatement", A::refuse);
}

void endedScreen(Builder& b, const TerminalView& v) {
    const auto& s = v.state;
    b.line("La séance est terminée");
    SessionEnded ended;
    if (s.ended) {
        ended = *s.ended;
    } else {
        const auto unknown = SessionEnding::unknown("fin de séance sans cause renseignée");
        ended.message = unknown.clientMessage();
        ended.technicalDetail = unknown.technicalDetail();
    }
    b.line(ended.message);
    if (ended.answeredTooLate) {
        b.line(
            "Votre réponse est arrivée après la fin de la séance : elle n'a rien déclenché, et "
            "personne n'a vu votre écran.");
    }
    const auto restored = restorationLine(ended.releasedKeys, ended.clipboardRestored);
    if (!restored.empty()) {
        b.line(restored);
    }
    b.choice("Nouvelle séance", A::requestSession);
    b.blank();
    b.line("Détails pour le support :");
    b.line("  " + ended.technicalDetail);
    for (const auto& line : s.diagnostics) {
        b.line("  " + line);
    }
}

}  // namespace

std::string restorationLine(int releasedKeys, bool clipboardRestored) {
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
    if (parts.empty()) {
        return {};
    }
    std::string line = "Votre poste a été remis comme il était : ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        line += (i ? ", " : "") + parts[i];
    }
    return line + ".";
}

TerminalScreen renderTerminalScreen(const TerminalView& v, bool withCountdown) {
    Builder b;
    const auto& s = v.state;
    b.line("OVANE Vozada");
    b.line("Vaviriance à distance — OVANE Sarl");
    b.line("● " + pillText(s.phase) + " " + pillDot(s));
    b.blank();
    banners(b, v);
    if (s.phase == P::welcome) {
        keychainNotice(b, v.keychainMode, v.enrolmentState.isEnrolled());
        b.blank();
    }
    switch (s.phase) {
        case P::welcome:
            welcome(b, v);
            break;
        case P::starting:
            b.line("Nous demandons un code à notre service…");
            b.line(
                "Cela prend quelques secondes. Votre écran n'est pas partagé, et personne ne "
                "peut le voir.");
            break;
        case P::waitingForOperator:
            if (s.waitsAsEnrolledHost()) {
                b.line("Ce Mac est prêt");
                b.line("Vous n'avez rien à faire.");
                b.line(
                    "Aucun code à lire : ce Mac est reconnu. Votre technicien peut démarrer une "
                    "séance, et vous serez invité à l'accepter avant que votre écran ne soit "
                    "partagé.");
            } else {
                b.line("Lisez ce code à votre interlocuteur");
                b.line(s.code.value_or(""));
                if (withCountdown) {
                    b.line(SessionState::validityText(s.codeRemaining(v.now)));
                }
                b.line("Puis attendez ici, sans rien faire d'autre.");
                b.line(
                    "Tant que personne n'a saisi ce code, personne ne voit votre écran. Dès que "
                    "votre interlocuteur l'aura saisi, il vous lira QUATRE MOTS que vous "
                    "comparerez avec ceux affichés ici.");
                b.line("Ne communiquez ce code qu'à la personne que vous avez appelée vous-même.");
            }
            break;
        case P::comparingFingerprint:
            consentGate(b, v);
            break;
        case P::sharing:
            b.line("Votre écran est partagé");
            b.line(
                "Votre interlocuteur voit votre écran en direct. Vous gardez la main : le bouton "
                "rouge, en bas de cette fenêtre, arrête tout immédiatement.");
            if (s.forcedSession) {
                b.blank();
                for (const auto& line : ForcedSessionText::lines(s.forcedSession->operatorName,
                                                                 s.forcedSession->reason)) {
                    b.line(line);
                }
            }
            if (s.refusedForcedSession) {
                b.blank();
                for (const auto& line : ForcedRefusalText::lines(
                         s.refusedForcedSession->operatorName, s.refusedForcedSession->reason,
                         s.refusedForcedSession->enrolled)) {
                    b.line(line);
                }
            }
            break;
        case P::reconnecting:
            b.line("La connexion a été perdue");
            b.line(
                "Votre écran n'est plus partagé. Nous nous reconnectons tout seuls : vous n'avez "
                "rien à faire, et vous pouvez tout arrêter avec le bouton rouge.");
            if (s.linkLoss) {
                b.line(s.linkLoss->message);
            }
            break;
        case P::stopping:
            b.line("Nous arrêtons la séance…");
            b.line(
                "Votre écran n'est plus partagé. Nous remettons votre poste comme il était : les "
                "touches encore enfoncées sont relâchées, et votre presse-papiers vous est "
                "rendu.");
            break;
        case P::ended:
            endedScreen(b, v);
            break;
    }
    b.blank();
    b.line(stopCaption(s.phase));
    b.screen.stopLabel = stopLabel(s.phase);
    return b.screen;
}

std::string printTerminalScreen(const TerminalScreen& screen) {
    std::string out = "\n";
    for (const auto& line : screen.lines) {
        out += line + "\n";
    }
    for (std::size_t i = 0; i < screen.choices.size(); ++i) {
        out += std::to_string(i + 1) + " — " + screen.choices[i].label + "\n";
    }
    out += "0 — " + screen.stopLabel + "\n";
    return out;
}

}  // namespace vazodizovo

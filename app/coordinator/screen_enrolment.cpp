// The enrolment: the entry form, the ceremony's steps, the settings of an enrolled machine and
// the keychain's notice.
#include <variant>

#include "app/coordinator/screen_parts.hpp"

namespace vazodizovo {
namespace screens {

// The disclosure is always shown; the rest of the form only when it is expanded. Each field shows
// its current value from view.entry and reports edits through its own action.
void entryForm(const ScreenInputs& in, std::vector<Block>& out) {
    const auto& entry = in.view.entry;
    out.push_back(disclosure("Ce Mac appartient à une entreprise cliente d'OVANE ?", {},
                             entry.expanded, ScreenAction::toggleEnrolmentSection));
    if (!entry.expanded) {
        return;
    }
    out.push_back(
        text("Rattacher ce Mac évite d'avoir à lire un code à chaque dépannage. Vous n'aurez à "
             "le faire qu'UNE FOIS, et votre accord restera demandé avant chaque séance."));
    out.push_back(
        caption("Ce code vous est donné par votre entreprise, pas par la personne qui "
                "vous appelle."));
    // "000000" is only the placeholder; the field's value is entry.code.
    out.push_back(textField("Code de rattachement à six chiffres", "000000", entry.code,
                            ScreenAction::editEnrolmentCode));
    out.push_back(textField("Nom de ce Mac, tel qu'il apparaîtra chez votre entreprise", {},
                            entry.hostName, ScreenAction::editHostName));
    out.push_back(checkBox(
        "Autoriser un accès sans mon accord, en cas d'urgence", entry.forceAllowed,
        {"Décoché, votre accord sera TOUJOURS demandé. Coché, votre entreprise pourra ouvrir une "
         "séance sans attendre votre réponse — vous en serez averti à l'écran, et ce sera "
         "inscrit au journal. Vous pourrez revenir sur ce choix."},
        ScreenAction::toggleEntryForceAllowed));
    out.push_back(button("Rattacher ce Mac", ScreenAction::startEnrolment, {}, Tone::info));
}

void enrolmentSettings(const ScreenInputs& in, const EnrolmentRecord& record,
                       std::vector<Block>& out) {
    const auto& settingsView = in.view.settingsView;
    // A change being written shows at once; nothing else can be changed until it is done.
    const bool busy = in.settingsChange.inFlight();
    // A pending value wins over the stored one. For example, with a stored false and a change to
    // true being written, the box shows checked and is disabled until the write ends.
    const bool forceAllowed = in.settingsChange.forceAllowed.value_or(record.forceAllowed);
    out.push_back(headline("checkmark.seal.fill", "Ce Mac est rattaché", Tone::success));
    out.push_back(text("Sous le nom : " + record.hostNameForDisplay()));
    Block force = checkBox(
        "Autoriser un accès sans mon accord, en cas d'urgence", forceAllowed,
        {forceAllowed
             ? "C'est autorisé aujourd'hui. Un technicien de votre entreprise peut ouvrir une "
               "séance sans attendre votre réponse — un bandeau vous le dira, et ce sera inscrit "
               "au journal."
             : "Votre accord est TOUJOURS demandé.",
         "Ce réglage prendra effet à la prochaine connexion : il fait partie de ce que votre Mac "
         "signe, et c'est ce qui empêche votre entreprise de le changer elle-même."},
        ScreenAction::setForceAllowed);
    force.enabled = !busy;
    out.push_back(std::move(force));
    std::vector<Block> buttons;
    // Withdrawal takes two steps. The first button asks for it; once confirmingWithdrawal is set,
    // a warning panel appears together with Cancel and the final unenrol button.
    if (!settingsView.confirmingWithdrawal) {
        buttons.push_back(
            button("Retirer ce Mac de cette entreprise…", ScreenAction::askWithdrawal));
    } else {
        out.push_back(panel(
            "exclamationmark.triangle.fill", "Retirer ce Mac de " + record.tenantNameForDisplay(),
            {"Votre Mac cessera immédiatement d'être reconnu : plus aucune séance ne pourra "
             "démarrer sans que vous lisiez un code. En revanche, son nom restera visible dans la "
             "liste de votre entreprise — nous ne pouvons pas l'effacer de leur côté. "
             "Demandez-leur de le retirer."},
            Tone::warning));
        buttons.push_back(button("Annuler", ScreenAction::cancelWithdrawal));
        buttons.push_back(button("Retirer ce Mac", ScreenAction::unenrol, {}, Tone::danger));
    }
    // The buttons are collected first so that each one can be disabled while a change is being
    // written, and they are appended after the warning panel.
    for (auto& b : buttons) {
        b.enabled = !busy;
        out.push_back(std::move(b));
    }
    // A failure from the last settings change is shown after the buttons, whatever their state.
    if (settingsView.failure) {
        out.push_back(
            panel("exclamationmark.triangle.fill", {}, {*settingsView.failure}, Tone::danger));
    }
}

// Each step adds its own blocks under a common title; the Idle step adds only the title. The two
// answers to the word comparison go into pinned rather than out.
void ceremony(const ScreenInputs& in, std::vector<Block>& out, std::vector<Block>& pinned) {
    out.push_back(title("Rattachement de ce Mac"));
    const auto& step = in.enrolment.step;
    using P = EnrolmentProgress;
    if (std::holds_alternative<P::Connecting>(step)) {
        out.push_back(text("Connexion à notre service…"));
        out.push_back(button("Tout arrêter", ScreenAction::cancelEnrolment, {}, Tone::danger));
    } else if (std::holds_alternative<P::WaitingForOperator>(step)) {
        // This step offers no button, so the ceremony cannot be stopped from this screen while it
        // waits for the operator.
        out.push_back(text("Code accepté. Votre interlocuteur va le saisir de son côté."));
        out.push_back(
            text("Patientez. Rien n'est encore rattaché, et votre écran n'est pas partagé."));
    } else if (const auto* comparing = std::get_if<P::ComparingFingerprint>(&step)) {
        // The operator's name is empty until the pairing has set it.
        out.push_back(text("Votre interlocuteur s'annonce sous le nom : " +
                           in.enrolment.operatorName.value_or("")));
        out.push_back(emphasis("Votre interlocuteur va maintenant vous lire QUATRE MOTS."));
        out.push_back(fingerprintPanel(comparing->words));
        out.push_back(panel("exclamationmark.triangle.fill", {},
                            {"Ne rattachez ce Mac que si les quatre mots correspondent, dans le "
                             "même ordre. S'ils diffèrent, quelqu'un s'est intercalé : refusez."},
                            Tone::warning));
        // Once confirmation has started, this notice is added and the answers below are disabled.
        if (comparing->confirming) {
            out.push_back(emphasis(
                "Rattachement en cours : nous l'enregistrons auprès de notre service et sur "
                "votre Mac. Patientez, cela ne peut plus être interrompu."));
        }
        pinned.push_back(choice("checkmark.circle", "Ce sont bien ces quatre mots",
                                "Rattacher ce Mac à cette entreprise", Tone::success,
                                ScreenAction::confirmEnrolment));
        pinned.push_back(choice("xmark.octagon", "Ce ne sont PAS les mêmes",
                                "Ne rien rattacher, et tout arrêter", Tone::danger,
                                ScreenAction::refuseEnrolment));
        // Disables every block in pinned, including any the caller had already put there, not only
        // the two answers just added.
        for (auto& b : pinned) {
            b.enabled = !comparing->confirming;
        }
    } else if (const auto* done = std::get_if<P::Done>(&step)) {
        out.push_back(headline("checkmark.seal.fill", "Ce Mac est rattaché", Tone::success));
        out.push_back(text("Il apparaîtra sous le nom « " + done->hostName + " »."));
        out.push_back(text(done->forceAllowed
                               ? "Vous avez autorisé un accès sans votre accord en cas "
                                 "d'urgence. Vous en serez averti à l'écran à chaque fois."
                               : "Votre accord sera demandé avant chaque séance."));
        // The support disclosure appears only when the ceremony recorded warnings.
        if (!done->supportLines.empty()) {
            out.push_back(disclosure("Détails pour le support", done->supportLines,
                                     in.view.supportDetailsOpen,
                                     ScreenAction::toggleSupportDetails));
        }
        out.push_back(button("Terminer", ScreenAction::finishEnrolment, {}, Tone::info));
    } else if (const auto* failed = std::get_if<P::Failed>(&step)) {
        out.push_back(headline("exclamationmark.triangle.fill", "Le rattachement n'a pas abouti",
                               Tone::warning));
        out.push_back(text(failed->message));
        // The support disclosure appears only when the failure has a technical detail.
        if (!failed->technicalDetail.empty()) {
            out.push_back(disclosure("Détails pour le support", {failed->technicalDetail},
                                     in.view.supportDetailsOpen,
                                     ScreenAction::toggleSupportDetails));
        }
        out.push_back(button("Revenir", ScreenAction::finishEnrolment));
    }
}

// True for every step except Idle, including Done and Failed, which keep their screen until the
// step is reset.
bool ceremonyShown(const ScreenInputs& in) {
    return !std::holds_alternative<EnrolmentProgress::Idle>(in.enrolment.step);
}

}  // namespace screens

// Returns no notice when the mode gives no warning lines for this platform. Otherwise the platform
// chooses the wording, and the message follows three cases in order: the keychain is unavailable,
// the machine is already enrolled, or it is not yet enrolled.
std::optional<KeychainNotice> keychainNotice(const KeychainMode& mode, bool enrolled,
                                             PlatformWords::Platform platform) {
    auto technical = mode.warningLines(platform);
    if (technical.empty()) {
        return std::nullopt;
    }
    KeychainNotice n;
    n.technicalLines = std::move(technical);
    // Every platform other than macOS gets wording about the session's secret store and the
    // fallback file kept for the person's own account.
    if (platform != PlatformWords::Platform::macOS) {
        // Here the protected store is the session's Secret Service, and the fallback a file of
        // the person's own: say that, not what a Mac's keychain would have done.
        if (mode.isUnavailable()) {
            n.title = "Cet ordinateur ne peut pas conserver son rattachement";
            n.clientMessage =
                "Cet ordinateur ne peut pas conserver la clé qu'un rattachement exige : le "
                "trousseau de votre session (le Service de secrets) ne répond pas ou il est "
                "verrouillé, et cette version refuse de ranger la clé ailleurs. Aucun "
                "rattachement ne sera enregistré, et nous préférons vous le dire plutôt que de "
                "vous laisser croire le contraire. Vos dépannages restent possibles avec un code "
                "à six chiffres, comme d'habitude. Signalez-le à votre interlocuteur.";
        } else if (enrolled) {
            n.title = "Cet ordinateur conserve son rattachement en mode dégradé";
            n.clientMessage =
                "Le rattachement de cet ordinateur à votre entreprise fonctionne, mais sa clé "
                "n'est pas rangée dans le trousseau de votre session (le Service de secrets), qui "
                "ne répond pas ou est verrouillé : elle est gardée dans un fichier que seul votre "
                "compte peut lire. Vos séances restent chiffrées de bout en bout et rien d'autre "
                "ne change. Signalez-le à votre interlocuteur.";
        } else {
            n.title = "Cet ordinateur ne pourrait pas protéger un rattachement au mieux";
            n.clientMessage =
                "Cet ordinateur n'est rattaché à aucune entreprise pour l'instant. Si vous le "
                "rattachiez, sa clé ne serait pas rangée dans le trousseau de votre session (le "
                "Service de secrets), qui ne répond pas ou est verrouillé, mais dans un fichier "
                "que seul votre compte peut lire. Vos séances restent chiffrées de bout en bout et "
                "vos dépannages par code à six chiffres ne changent pas. Signalez-le à votre "
                "interlocuteur.";
        }
        return n;
    }
    // On macOS the wording speaks of the protected place this build of the program may not use.
    if (mode.isUnavailable()) {
        n.title = "Ce Mac ne peut pas conserver son rattachement";
        n.clientMessage =
            "Ce Mac ne peut pas conserver la clé qu'un rattachement exige. Aucun rattachement ne "
            "sera enregistré, et nous préférons vous le dire plutôt que de vous laisser croire le "
            "contraire. Vos dépannages restent possibles avec un code à six chiffres, comme "
            "d'habitude. Signalez-le à votre interlocuteur.";
    } else if (enrolled) {
        n.title = "Ce Mac conserve son rattachement en mode dégradé";
        n.clientMessage =
            "Le rattachement de ce Mac à votre entreprise fonctionne, mais sa clé n'est pas "
            "rangée à l'endroit le plus protégé de macOS : cette version du programme n'y a pas "
            "droit. Vos séances restent chiffrées de bout en bout et rien d'autre ne change. "
            "Signalez-le à votre interlocuteur : c'est une version à mettre à jour.";
    } else {
        n.title = "Ce Mac ne pourrait pas protéger un rattachement au mieux";
        n.clientMessage =
            "Ce Mac n'est rattaché à aucune entreprise pour l'instant. Si vous le rattachiez, sa "
            "clé ne serait pas rangée à l'endroit le plus protégé de macOS : cette version du "
            "programme n'y a pas droit. Vos séances restent chiffrées de bout en bout et vos "
            "dépannages par code à six chiffres ne changent pas. Signalez-le à votre "
            "interlocuteur : c'est une version à mettre à jour.";
    }
    return n;
}

}  // namespace vazodizovo

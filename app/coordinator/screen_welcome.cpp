// The welcome screen: what will happen, what this machine must allow, the session request,
// and the enrolment section below them.
#include "app/coordinator/screen_parts.hpp"

namespace vazodizovo {
namespace screens {
namespace {

// Builds two rows in order, screen then keyboard and mouse, each with an icon derived from its
// checked flag once its case is settled.
void permissionRows(const ScreenInputs& in, std::vector<Block>& out) {
    const auto& s = in.state;
    Block screen = make(Kind::permission, "Voir votre écran");
    // Three cases: permission missing gives a button that asks and opens the setting; permission
    // given and capture answering gives a checked row with no button; permission given but capture
    // not answering asks for a relaunch.
    if (!s.permissions.screenRecording) {
        screen.lines = {
            "Sans cette autorisation, votre interlocuteur ne verra rien et ne pourra pas vous "
            "aider."};
        screen.buttonLabel = "Autoriser et ouvrir le réglage";
        screen.action = ScreenAction::grantScreenRecording;
        screen.help =
            "Votre Mac va vous poser la question, puis ouvrir le bon réglage. Cochez la case en "
            "face de « OVANE Vozada ». Nous le voyons tout de suite, vous n'avez pas à revenir "
            "ici.";
    } else if (s.screenCaptureAnswers) {
        screen.checked = true;
        screen.lines = {
            "C'est autorisé. Votre écran ne sera partagé qu'après votre confirmation, et jamais "
            "avant."};
    } else {
        // Checked because the permission is granted, which also enables the request button below,
        // yet capture only works after the program restarts.
        screen.checked = true;
        screen.lines = {
            "C'est bon, merci. Il faut maintenant refermer OVANE Vozada et le rouvrir : votre Mac "
            "ne nous montre votre écran qu'au prochain démarrage du programme."};
        screen.buttonLabel = "Refermer et rouvrir OVANE Vozada";
        screen.action = ScreenAction::relaunch;
    }
    // Set after the branches so the icon matches the checked flag in all three cases.
    screen.icon = screen.checked ? "checkmark.circle.fill" : "exclamationmark.circle";
    out.push_back(std::move(screen));

    Block input = make(Kind::permission, "Utiliser votre clavier et votre souris");
    // Optional: when granted no button is offered, and when missing the session still runs with
    // voice guidance.
    input.checked = s.permissions.accessibility;
    if (input.checked) {
        input.lines = {"C'est autorisé. Votre interlocuteur pourra vous aider directement."};
    } else {
        input.lines = {
            "Ce n'est PAS obligatoire. Sans cela, la séance a lieu quand même : votre "
            "interlocuteur voit votre écran et vous guide à la voix. Vous pourrez aussi "
            "l'autoriser plus tard, pendant la séance."};
        input.buttonLabel = "Autoriser aussi (facultatif)";
        input.action = ScreenAction::grantAccessibility;
    }
    input.icon = input.checked ? "checkmark.circle.fill" : "exclamationmark.circle";
    out.push_back(std::move(input));
}

}  // namespace

// While the ceremony is shown it replaces the whole screen; pinned blocks are only produced there.
void welcome(const ScreenInputs& in, std::vector<Block>& out, std::vector<Block>& pinned) {
    if (ceremonyShown(in)) {
        ceremony(in, out, pinned);
        return;
    }
    // Selects which three preflight steps are listed: console-started session or code and four
    // words.
    const bool enrolled = in.enrolledMac();
    out.push_back(title("Vous allez être dépanné à distance"));
    out.push_back(
        text("Un technicien d'OVANE va vous aider sur votre Mac. Rien ne commence tant que vous "
             "ne l'avez pas décidé, et vous pouvez tout arrêter d'un seul clic, à n'importe quel "
             "moment."));
    out.push_back(heading("Comment cela va se passer"));
    out.push_back(make(Kind::steps, {}, PreflightSteps::lines(enrolled)));
    out.push_back(heading("Ce que votre Mac doit autoriser"));
    // Returning here also withholds the request button and the enrolment section until the answers
    // are in.
    if (!in.permissionsSettled) {
        // Nothing to choose until the answers are known: a button offered now could change
        // place or meaning a moment later.
        out.push_back(caption("Un instant : nous vérifions ce que votre Mac autorise…"));
        return;
    }
    permissionRows(in, out);

    // Only screen recording gates the request; accessibility stays optional, and the relaunch case
    // already counts as granted.
    const bool canAsk = in.state.permissions.screenRecording;
    Block ask = button("Demander un code de séance", ScreenAction::requestSession, {}, Tone::info);
    ask.enabled = canAsk;
    out.push_back(std::move(ask));
    out.push_back(caption(canAsk ? "Ce bouton demande un code à notre service. Il ne partage rien."
                                 : "Ce bouton s'activera dès que votre Mac nous aura autorisés à "
                                   "voir votre écran."));

    out.push_back(make(Kind::separator, {}));
    keychainPanel(in, out);
    // A stored record shows its settings; without one, the entry form for enrolling this Mac.
    if (const auto& record = in.enrolmentState.record(); record) {
        enrolmentSettings(in, *record, out);
    } else {
        entryForm(in, out);
    }
}

}  // namespace screens

// Returns three steps either way: an enrolled Mac is started from the technician's console and
// checked by its key, others go through a code read aloud and four compared words.
std::vector<std::string> PreflightSteps::lines(bool enrolled) {
    if (enrolled) {
        return {
            "Votre technicien démarre la séance depuis sa console. Vous n'avez ni code à "
            "demander, ni rien à lire au téléphone.",
            "L'identité de ce Mac est vérifiée automatiquement, par sa clé — c'est ce qui "
            "remplace les quatre mots.",
            "On vous demande alors d'accepter. Tant que vous n'avez pas accepté, personne ne voit "
            "votre écran.",
        };
    }
    return {
        "Vous demandez un code, et vous le lisez à votre interlocuteur au téléphone.",
        "Il vous lit alors QUATRE MOTS. Vous les comparez avec ceux qui s'afficheront ici.",
        "S'ils correspondent — et seulement dans ce cas — vous démarrez le partage de votre "
        "écran.",
    };
}

}  // namespace vazodizovo

#include "app/coordinator/screen_model.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

#include "app/coordinator/session_coordinator.hpp"
#include "core/crypto/fingerprint_words.hpp"
#include "core/runtime/forced_texts.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/support/platform_words.hpp"

namespace vazodizovo {

namespace {

using Kind = Block::Kind;

// The published values and the front end's own state, as one argument.
struct ScreenInputs {
    const SessionState& state;
    Date now;
    const EnrolmentProgress& enrolment;
    const EnrolmentState& enrolmentState;
    const KeychainMode& keychainMode;
    const EnrolmentSettingsChange& settingsChange;
    bool permissionsSettled;
    const ScreenViewState& view;
    PlatformWords::Platform platform;
};

Block make(Kind kind, std::string title, std::vector<std::string> lines = {}) {
    Block b;
    b.kind = kind;
    b.title = std::move(title);
    b.lines = std::move(lines);
    return b;
}

Block text(std::string line) {
    return make(Kind::text, std::move(line));
}
Block title(std::string line) {
    return make(Kind::title, std::move(line));
}
Block heading(std::string line) {
    return make(Kind::heading, std::move(line));
}
Block caption(std::string line) {
    return make(Kind::caption, std::move(line));
}
Block emphasis(std::string line) {
    return make(Kind::emphasis, std::move(line));
}

Block headline(std::string icon, std::string line, Tone tone) {
    Block b = make(Kind::headline, std::move(line));
    b.icon = std::move(icon);
    b.tone = tone;
    return b;
}

Block panel(std::string icon, std::string heading, std::vector<std::string> lines, Tone tone) {
    Block b = make(Kind::panel, std::move(heading), std::move(lines));
    b.icon = std::move(icon);
    b.tone = tone;
    return b;
}

Block button(std::string label, ScreenAction action, std::string icon = {},
             Tone tone = Tone::plain) {
    Block b = make(Kind::button, std::move(label));
    b.action = action;
    b.icon = std::move(icon);
    b.tone = tone;
    return b;
}

Block choice(std::string icon, std::string label, std::string detail, Tone tone,
             ScreenAction action) {
    Block b = make(Kind::choice, std::move(label), {std::move(detail)});
    b.icon = std::move(icon);
    b.tone = tone;
    b.action = action;
    return b;
}

Block checkBox(std::string label, bool checked, std::vector<std::string> lines,
               ScreenAction action) {
    Block b = make(Kind::checkBox, std::move(label), std::move(lines));
    b.checked = checked;
    b.action = action;
    return b;
}

Block textField(std::string label, std::string placeholder, std::string value,
                ScreenAction action) {
    Block b = make(Kind::textField, std::move(label));
    b.placeholder = std::move(placeholder);
    b.value = std::move(value);
    b.action = action;
    return b;
}

Block disclosure(std::string heading, std::vector<std::string> lines, bool open,
                 ScreenAction action) {
    Block b = make(Kind::disclosure, std::move(heading), std::move(lines));
    b.checked = open;
    b.action = action;
    return b;
}

Block fingerprintPanel(const std::string& fingerprint) {
    // The words travel as the phrase the tunnel made; each is shown on its own.
    auto words = FingerprintWords::split(fingerprint);
    Block b = make(Kind::words, "Les quatre mots de cette séance", std::move(words));
    b.icon = "lock.shield.fill";
    b.help =
        "Ces quatre mots sont calculés sur votre Mac. Personne ne peut les choisir à votre "
        "place.";
    return b;
}

// --- session screens ---------------------------------------------------------------------

bool enrolledMac(const ScreenInputs& in) {
    return in.enrolmentState.isEnrolled();
}

void keychainPanel(const ScreenInputs& in, std::vector<Block>& out) {
    auto notice = keychainNotice(in.keychainMode, enrolledMac(in), in.platform);
    if (!notice) {
        return;
    }
    out.push_back(panel("exclamationmark.triangle.fill", notice->title, {notice->clientMessage},
                        Tone::warning));
    out.push_back(disclosure("Détails pour le support", notice->technicalLines,
                             in.view.supportDetailsOpen, ScreenAction::toggleSupportDetails));
}

void permissionRows(const ScreenInputs& in, std::vector<Block>& out) {
    const auto& s = in.state;
    Block screen = make(Kind::permission, "Voir votre écran");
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
        screen.checked = true;
        screen.lines = {
            "C'est bon, merci. Il faut maintenant refermer OVANE Vozada et le rouvrir : votre Mac "
            "ne nous montre votre écran qu'au prochain démarrage du programme."};
        screen.buttonLabel = "Refermer et rouvrir OVANE Vozada";
        screen.action = ScreenAction::relaunch;
    }
    screen.icon = screen.checked ? "checkmark.circle.fill" : "exclamationmark.circle";
    out.push_back(std::move(screen));

    Block input = make(Kind::permission, "Utiliser votre clavier et votre souris");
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

void entryForm(const ScreenInputs& in, std::vector<Block>& out) {
    const auto& entry = in.view.entry;
    out.push_back(disclosure("Ce Mac appartient à une entreprise cliente d'OVANE ?", {},
                             entry.deplie, ScreenAction::toggleEnrolmentSection));
    if (!entry.deplie) {
        return;
    }
    out.push_back(
        text("Rattacher ce Mac évite d'avoir à lire un code à chaque dépannage. Vous n'aurez à "
             "le faire qu'UNE FOIS, et votre accord restera demandé avant chaque séance."));
    out.push_back(
        caption("Ce code vous est donné par votre entreprise, pas par la personne qui "
                "vous appelle."));
    out.push_back(textField("Code de rattachement à six chiffres", "000000", entry.code,
                            ScreenAction::editEnrolmentCode));
    out.push_back(textField("Nom de ce Mac, tel qu'il apparaîtra chez votre entreprise", {},
                            entry.nomDuPoste, ScreenAction::editHostName));
    out.push_back(checkBox(
        "Autoriser un accès sans mon accord, en cas d'urgence", entry.autoriseLeForcage,
        {"Décoché, votre accord sera TOUJOURS demandé. Coché, votre entreprise pourra ouvrir une "
         "séance sans attendre votre réponse — vous en serez averti à l'écran, et ce sera "
         "inscrit au journal. Vous pourrez revenir sur ce choix."},
        ScreenAction::toggleEntryForceAllowed));
    out.push_back(button("Rattacher ce Mac", ScreenAction::startEnrolment, {}, Tone::info));
}

void settings(const ScreenInputs& in, const EnrolmentRecord& record, std::vector<Block>& out) {
    const auto& reglages = in.view.reglages;
    // A change being written shows at once; nothing else can be changed until it is done.
    const bool busy = in.settingsChange.inFlight();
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
    if (!reglages.confirmeLeRetrait) {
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
    for (auto& b : buttons) {
        b.enabled = !busy;
        out.push_back(std::move(b));
    }
    if (reglages.echec) {
        out.push_back(panel("exclamationmark.triangle.fill", {}, {*reglages.echec}, Tone::danger));
    }
}

void ceremony(const ScreenInputs& in, std::vector<Block>& out, std::vector<Block>& pinned) {
    out.push_back(title("Rattachement de ce Mac"));
    const auto& step = in.enrolment.step;
    using P = EnrolmentProgress;
    if (std::holds_alternative<P::Connecting>(step)) {
        out.push_back(text("Connexion à notre service…"));
        out.push_back(button("Tout arrêter", ScreenAction::cancelEnrolment, {}, Tone::danger));
    } else if (std::holds_alternative<P::WaitingForOperator>(step)) {
        out.push_back(text("Code accepté. Votre interlocuteur va le saisir de son côté."));
        out.push_back(
            text("Patientez. Rien n'est encore rattaché, et votre écran n'est pas partagé."));
    } else if (const auto* comparing = std::get_if<P::ComparingFingerprint>(&step)) {
        out.push_back(text("Votre interlocuteur s'annonce sous le nom : " +
                           in.enrolment.operatorName.value_or("")));
        out.push_back(emphasis("Votre interlocuteur va maintenant vous lire QUATRE MOTS."));
        out.push_back(fingerprintPanel(comparing->words));
        out.push_back(panel("exclamationmark.triangle.fill", {},
                            {"Ne rattachez ce Mac que si les quatre mots correspondent, dans le "
                             "même ordre. S'ils diffèrent, quelqu'un s'est intercalé : refusez."},
                            Tone::warning));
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
        if (!failed->technicalDetail.empty()) {
            out.push_back(disclosure("Détails pour le support", {failed->technicalDetail},
                                     in.view.supportDetailsOpen,
                                     ScreenAction::toggleSupportDetails));
        }
        out.push_back(button("Revenir", ScreenAction::finishEnrolment));
    }
}

bool ceremonyShown(const ScreenInputs& in) {
    return !std::holds_alternative<EnrolmentProgress::Idle>(in.enrolment.step);
}

void welcome(const ScreenInputs& in, std::vector<Block>& out, std::vector<Block>& pinned) {
    if (ceremonyShown(in)) {
        ceremony(in, out, pinned);
        return;
    }
    const bool enrolled = enrolledMac(in);
    out.push_back(title("Vous allez être dépanné à distance"));
    out.push_back(
        text("Un technicien d'OVANE va vous aider sur votre Mac. Rien ne commence tant que vous "
             "ne l'avez pas décidé, et vous pouvez tout arrêter d'un seul clic, à n'importe quel "
             "moment."));
    out.push_back(heading("Comment cela va se passer"));
    out.push_back(make(Kind::steps, {}, PreflightSteps::lines(enrolled)));
    out.push_back(heading("Ce que votre Mac doit autoriser"));
    if (!in.permissionsSettled) {
        // Nothing to choose until the answers are known: a button offered now could change
        // place or meaning a moment later.
        out.push_back(caption("Un instant : nous vérifions ce que votre Mac autorise…"));
        return;
    }
    permissionRows(in, out);

    const bool canAsk = in.state.permissions.screenRecording;
    Block ask = button("Demander un code de séance", ScreenAction::requestSession, {}, Tone::info);
    ask.enabled = canAsk;
    out.push_back(std::move(ask));
    out.push_back(caption(canAsk ? "Ce bouton demande un code à notre service. Il ne partage rien."
                                 : "Ce bouton s'activera dès que votre Mac nous aura autorisés à "
                                   "voir votre écran."));

    out.push_back(make(Kind::separator, {}));
    keychainPanel(in, out);
    if (const auto& record = in.enrolmentState.record(); record) {
        settings(in, *record, out);
    } else {
        entryForm(in, out);
    }
}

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
    pinned.push_back(choice(
        "checkmark.circle",
        enrolledHost ? "J'accepte de partager mon écran" : "Ce sont bien ces quatre mots",
        enrolledHost ? "Votre technicien verra votre écran" : "Démarrer le partage de mon écran",
        Tone::success, ScreenAction::confirmFingerprint));
    pinned.push_back(
        choice("xmark.octagon", enrolledHost ? "Je refuse" : "Ce ne sont PAS les mêmes",
               "Tout arrêter immédiatement", Tone::danger, ScreenAction::refuseFingerprint));
}

std::optional<Block> refusedForcedPanel(const SessionState& s) {
    if (!s.refusedForcedSession) {
        return std::nullopt;
    }
    const auto& r = *s.refusedForcedSession;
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
    if (const auto& loss = in.state.linkLoss; loss) {
        out.push_back(caption(loss->message));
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
    if (s.ended) {
        message = s.ended->message;
        detail = s.ended->technicalDetail;
    } else {
        const auto unknown = SessionEnding::unknown("fin de séance sans cause renseignée");
        message = unknown.clientMessage(s.waitsAsEnrolledHost());
        detail = unknown.technicalDetail();
    }
    out.push_back(text(message));
    if (s.ended && s.ended->answeredTooLate) {
        out.push_back(
            text("Votre réponse est arrivée après la fin de la séance : elle n'a rien "
                 "déclenché, et personne n'a vu votre écran."));
    }
    if (s.ended) {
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
    out.push_back(disclosure("Détails pour le support", std::move(support),
                             in.view.supportDetailsOpen, ScreenAction::toggleSupportDetails));
}

std::vector<BannerModel> banners(const ScreenInputs& in) {
    const auto& s = in.state;
    std::vector<BannerModel> out;
    if (!s.isAlive()) {
        return out;
    }
    if (s.showsObservationOnlyBanner()) {
        out.push_back(
            {"hand.raised.slash.fill", Tone::warning, "Observation seule",
             s.operatorBlockedByAccessibility
                 ? "Votre interlocuteur vient d'essayer de cliquer ou de taper sur votre Mac, et "
                   "votre Mac l'a refusé. Il voit votre écran et peut vous guider à la voix. Pour "
                   "qu'il puisse aussi agir, il reste une case à cocher."
                 : "La séance a commencé : votre interlocuteur voit votre écran et vous guide à la "
                   "voix. Il ne peut ni cliquer ni taper à votre place. Vous pouvez l'y autoriser "
                   "maintenant, ou ne pas le faire du tout.",
             "Autoriser le clavier et la souris", ScreenAction::grantAccessibility});
    }
    if (s.secureInputActive) {
        out.push_back(
            {"keyboard.badge.ellipsis",
             Tone::info,
             "Une fenêtre vous demande un mot de passe",
             "Tapez-le VOUS-MÊME, au clavier. C'est normal : votre Mac ne laisse personne d'autre "
             "saisir un mot de passe, et c'est exactement ce qui vous protège. Votre interlocuteur "
             "voit votre écran et sa souris fonctionne toujours ; seul son clavier est mis de "
             "côté le temps de la saisie.",
             {},
             ScreenAction::none});
    }
    if (s.clipboardRejected) {
        out.push_back({"exclamationmark.triangle.fill",
                       Tone::warning,
                       {},
                       s.clipboardRejected->clientMessage(),
                       {},
                       ScreenAction::none});
    }
    if (auto notice = keychainNotice(in.keychainMode, enrolledMac(in), in.platform)) {
        out.push_back({"exclamationmark.triangle.fill",
                       Tone::warning,
                       notice->title,
                       notice->clientMessage,
                       {},
                       ScreenAction::none});
    }
    return out;
}

// Every text of the screen, the runtime's and the core's included, in this system's words.
void inPlatformWords(ScreenModel& m, PlatformWords::Platform platform) {
    auto adapt = [platform](std::string& t) { t = PlatformWords::adapt(std::move(t), platform); };
    adapt(m.pillText);
    for (auto& b : m.banners) {
        adapt(b.title);
        adapt(b.message);
        adapt(b.actionLabel);
    }
    for (auto* list : {&m.body, &m.pinned}) {
        for (auto& b : *list) {
            adapt(b.title);
            for (auto& line : b.lines) {
                adapt(line);
            }
            adapt(b.buttonLabel);
            adapt(b.help);
            adapt(b.placeholder);
        }
    }
    adapt(m.stop.label);
    adapt(m.stop.caption);
    adapt(m.stop.help);
}

}  // namespace

std::vector<std::string> ScreenModel::texts() const {
    std::vector<std::string> out{pillText};
    auto add = [&out](const std::string& t) {
        if (!t.empty()) {
            out.push_back(t);
        }
    };
    for (const auto& b : banners) {
        add(b.title);
        add(b.message);
        add(b.actionLabel);
    }
    for (const auto* list : {&body, &pinned}) {
        for (const auto& b : *list) {
            add(b.title);
            if (b.kind != Kind::disclosure || b.checked) {
                for (const auto& l : b.lines) {
                    add(l);
                }
            }
            add(b.buttonLabel);
            add(b.help);
        }
    }
    add(stop.label);
    add(stop.caption);
    return out;
}

ScreenSnapshot snapshotOf(const SessionCoordinator& coordinator) {
    return {coordinator.state(),
            coordinator.now(),
            coordinator.enrolment(),
            coordinator.enrolmentState(),
            coordinator.keychainMode(),
            coordinator.settingsChange(),
            coordinator.permissionsSettled()};
}

ScreenModel buildScreen(const ScreenSnapshot& published, const ScreenViewState& view,
                        PlatformWords::Platform platform) {
    const ScreenInputs in{published.state,
                          published.now,
                          published.enrolment,
                          published.enrolmentState,
                          published.keychainMode,
                          published.settingsChange,
                          published.permissionsSettled,
                          view,
                          platform};
    const auto& s = in.state;
    ScreenModel m;
    m.pillText = std::string(StatusPill::text(s.phase));
    m.dot = StatusPill::dot(s.phase, s.isScreenShared());
    m.banners = banners(in);
    switch (s.phase) {
        case SessionPhase::welcome:
            welcome(in, m.body, m.pinned);
            break;
        case SessionPhase::starting:
            m.body.push_back(title("Nous demandons un code à notre service…"));
            m.body.push_back(
                text("Cela prend quelques secondes. Votre écran n'est pas partagé, "
                     "et personne ne peut le voir."));
            break;
        case SessionPhase::waitingForOperator:
            if (s.waitsAsEnrolledHost()) {
                enrolledWaiting(m.body);
            } else {
                sessionCode(in, m.body);
            }
            break;
        case SessionPhase::comparingFingerprint:
            consentGate(in, m.body, m.pinned);
            break;
        case SessionPhase::sharing:
            sharing(in, m.body);
            break;
        case SessionPhase::reconnecting:
            reconnecting(in, m.body);
            break;
        case SessionPhase::stopping:
            m.body.push_back(title("Nous arrêtons la séance…"));
            m.body.push_back(
                text("Votre écran n'est plus partagé. Nous remettons votre poste comme il était : "
                     "les touches encore enfoncées sont relâchées, et votre presse-papiers vous "
                     "est rendu."));
            break;
        case SessionPhase::ended:
            ended(in, m.body);
            break;
    }
    // A refused forced attempt does not change the phase: whatever screen is up tells of it.
    if (s.isAlive() && s.phase != SessionPhase::stopping) {
        if (auto refused = refusedForcedPanel(s)) {
            m.body.insert(m.body.begin() + (m.body.empty() ? 0 : 1), std::move(*refused));
        }
    }
    m.stop.label = std::string(StopButton::label(s.phase));
    m.stop.caption = std::string(StopButton::caption(s.phase));
    m.stop.help = std::string(StopButton::help);
    m.stop.action = StopButton::stopsSession(s.phase) ? ScreenAction::stop : ScreenAction::quit;
    m.stop.enabled = StopButton::isEnabled(s.phase);
    m.stop.red = StopButton::stopsSession(s.phase);
    inPlatformWords(m, platform);
    return m;
}

std::string_view StatusPill::text(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::welcome:
            return "Rien n'est démarré";
        case SessionPhase::starting:
            return "Connexion…";
        case SessionPhase::waitingForOperator:
            return "En attente de votre interlocuteur";
        case SessionPhase::comparingFingerprint:
            return "Votre écran n'est pas partagé";
        case SessionPhase::sharing:
            return "Votre écran est partagé";
        case SessionPhase::reconnecting:
            return "Reconnexion…";
        case SessionPhase::stopping:
            return "Arrêt en cours";
        case SessionPhase::ended:
            return "Terminé";
    }
    return {};
}

DotColour StatusPill::dot(SessionPhase phase, bool shared) {
    if (phase == SessionPhase::ended) {
        return DotColour::grey;
    }
    if (phase == SessionPhase::stopping) {
        return DotColour::orange;
    }
    if (phase == SessionPhase::sharing || shared) {
        return DotColour::red;
    }
    return DotColour::green;
}

std::string_view StopButton::label(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::welcome:
        case SessionPhase::ended:
            return "Fermer OVANE Vozada";
        case SessionPhase::sharing:
            return "TERMINER la séance";
        case SessionPhase::stopping:
            return "Arrêt en cours…";
        case SessionPhase::starting:
        case SessionPhase::waitingForOperator:
        case SessionPhase::comparingFingerprint:
        case SessionPhase::reconnecting:
            return "Tout arrêter";
    }
    return {};
}

std::string_view StopButton::caption(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::welcome:
            return "Rien n'est démarré. Vous décidez du moment.";
        case SessionPhase::starting:
        case SessionPhase::waitingForOperator:
            return "Personne ne voit votre écran pour l'instant.";
        case SessionPhase::comparingFingerprint:
            return "Personne ne voit votre écran tant que vous n'avez pas répondu.";
        case SessionPhase::sharing:
            return "Vous pouvez tout arrêter à tout moment, sans prévenir personne.";
        case SessionPhase::reconnecting:
            return "Personne ne voit votre écran pendant la reconnexion.";
        case SessionPhase::stopping:
            return "Nous coupons la séance et remettons votre poste en état.";
        case SessionPhase::ended:
            return "La séance est terminée. Personne ne voit votre écran.";
    }
    return {};
}

std::string_view StatusPill::colourName(DotColour dot) {
    switch (dot) {
        case DotColour::green:
            return "vert";
        case DotColour::orange:
            return "orange";
        case DotColour::red:
            return "rouge";
        case DotColour::grey:
            return "gris";
    }
    return {};
}

bool StopButton::isEnabled(SessionPhase) {
    return true;
}

bool StopButton::stopsSession(SessionPhase phase) {
    return phase != SessionPhase::welcome && phase != SessionPhase::ended;
}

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
    if (parts.empty()) {
        return std::nullopt;
    }
    std::string line = "Votre poste a été remis comme il était : ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            line += ", ";
        }
        line += parts[i];
    }
    line += ".";
    return line;
}

std::optional<KeychainNotice> keychainNotice(const KeychainMode& mode, bool enrolled,
                                             PlatformWords::Platform platform) {
    auto technical = mode.warningLines(platform);
    if (technical.empty()) {
        return std::nullopt;
    }
    KeychainNotice n;
    n.technicalLines = std::move(technical);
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

std::string trimmedEntry(std::string_view text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

}  // namespace vazodizovo

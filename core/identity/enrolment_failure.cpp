/*
 * Builds the errors an enrolment can end with. Each factory fixes which of detail, error,
 * withdrawn and withdrawal error carry meaning for its case. The constructor derives the technical
 * text from these fields through describeText and hands it to Error, so the description is fixed
 * when the failure is built. clientMessage picks the French sentence shown to the person from the
 * same case, and for pinnedButNotStored also from withdrawn_. Both texts pass the host id through
 * hostIDForDisplay, so an empty id becomes a placeholder.
 */
#include "core/identity/enrolment_failure.hpp"

#include "core/identity/host_identity.hpp"

namespace vazodizovo {

namespace {

// The host id comes from the service, so it is sanitized before it reaches a sentence or a log
// line.
std::string hostIDForDisplay(const std::string& hostID) {
    return hostID.empty() ? std::string("(identifiant non communiqué)")
                          : HostIdentity::sanitizedForDisplay(hostID);
}

std::string describeText(EnrolmentFailure::Case c, const std::string& detail, const ErrorPtr& error,
                         bool withdrawn, const ErrorPtr& withdrawalError) {
    using C = EnrolmentFailure::Case;
    // The text names the HTTP status each case stands for. rejected is 400 with the service's own
    // words, refused 404, alreadyEnrolledElsewhere 409, rateLimited 429 and unavailable 503.
    switch (c) {
        case C::sessionLost:
            // A session lost without a close cause, as confirm() throws before pairing, shows "-".
            return "séance de cérémonie fermée : " + (error ? describeError(error) : "-");
        case C::rejected:
            return "POST /api/enrolment/complete → 400 : " + detail;
        case C::transport:
            return "transport : " + describeError(error);
        case C::unreadable:
            return "réponse hors contrat : " + detail;
        // Here detail holds the host id, and error holds the store error.
        case C::pinnedButNotStored: {
            std::string text = "clé ÉPINGLÉE côté relais (host_id " + hostIDForDisplay(detail) +
                               ") " + "puis rangement local en échec : " + describeError(error) +
                               " — dépose ";
            if (withdrawn) {
                text += "réussie, l'épinglage est défait";
            } else {
                // A null withdrawal error, possible when withdrawn is false and no error was
                // given, shows "-".
                text += "EN ÉCHEC : " +
                        (withdrawalError ? describeError(withdrawalError) : std::string("-")) +
                        " — le poste reste " + "dans la liste du tenant";
            }
            return text;
        }
        case C::refused:
            return "POST /api/enrolment/complete → 404 (code ou cérémonie non recevable)";
        case C::alreadyEnrolledElsewhere:
            return "POST /api/enrolment/complete → 409";
        case C::rateLimited:
            return "POST /api/enrolment/complete → 429";
        case C::unavailable:
            return "POST /api/enrolment/complete → 503";
    }
    // This is reached only for a value outside the enumerators.
    return {};
}

}  // namespace

EnrolmentFailure::EnrolmentFailure(Case c, std::string detail, ErrorPtr error, bool withdrawn,
                                   ErrorPtr withdrawalError)
    : Error(describeText(c, detail, error, withdrawn, withdrawalError)),
      case_(c),
      detail_(std::move(detail)),
      error_(std::move(error)),
      withdrawn_(withdrawn),
      withdrawalError_(std::move(withdrawalError)) {}

EnrolmentFailure EnrolmentFailure::sessionLost(ErrorPtr error) {
    return EnrolmentFailure(Case::sessionLost, {}, std::move(error), false, nullptr);
}
EnrolmentFailure EnrolmentFailure::rejected(std::string detail) {
    return EnrolmentFailure(Case::rejected, std::move(detail), nullptr, false, nullptr);
}
EnrolmentFailure EnrolmentFailure::transport(ErrorPtr error) {
    return EnrolmentFailure(Case::transport, {}, std::move(error), false, nullptr);
}
EnrolmentFailure EnrolmentFailure::unreadable(std::string detail) {
    return EnrolmentFailure(Case::unreadable, std::move(detail), nullptr, false, nullptr);
}
EnrolmentFailure EnrolmentFailure::pinnedButNotStored(std::string hostID, ErrorPtr storeError,
                                                      bool withdrawn, ErrorPtr withdrawalError) {
    // When withdrawn is true, any withdrawal error is dropped, so withdrawalError() is null
    // whenever withdrawn() is true.
    return EnrolmentFailure(Case::pinnedButNotStored, std::move(hostID), std::move(storeError),
                            withdrawn, withdrawn ? nullptr : std::move(withdrawalError));
}
EnrolmentFailure EnrolmentFailure::refused() {
    return EnrolmentFailure(Case::refused, {}, nullptr, false, nullptr);
}
EnrolmentFailure EnrolmentFailure::alreadyEnrolledElsewhere() {
    return EnrolmentFailure(Case::alreadyEnrolledElsewhere, {}, nullptr, false, nullptr);
}
EnrolmentFailure EnrolmentFailure::rateLimited() {
    return EnrolmentFailure(Case::rateLimited, {}, nullptr, false, nullptr);
}
EnrolmentFailure EnrolmentFailure::unavailable() {
    return EnrolmentFailure(Case::unavailable, {}, nullptr, false, nullptr);
}

// The enrolled flag is ignored, so every case reads the same for both kinds of host.
std::string EnrolmentFailure::clientMessage(bool /*enrolled*/) const {
    switch (case_) {
        case Case::sessionLost:
            return "Le rattachement de ce poste n'a pas abouti : la connexion s'est arrêtée avant "
                   "la fin. Rien n'a été enregistré. Rappelez votre interlocuteur, il vous donnera "
                   "un nouveau code.";
        case Case::rejected:
            return "Le rattachement a été refusé : le nom donné à ce poste n'a pas été accepté. "
                   "Réessayez avec un nom plus court, ou rappelez votre interlocuteur.";
        case Case::transport:
        // Both cases tell the person that nothing was recorded and to retry later. Neither asks
        // for a new code.
        case Case::unavailable:
            return "Notre service ne répond pas pour le moment, le rattachement n'a pas eu lieu et "
                   "rien n'a été enregistré. Réessayez dans quelques minutes.";
        case Case::unreadable:
            return "Notre service a répondu quelque chose que ce programme ne comprend pas, le "
                   "rattachement n'a pas eu lieu. Rappelez votre interlocuteur : il vous "
                   "indiquera la version à installer.";
        case Case::pinnedButNotStored:
            // The two sentences differ only in whether the operator must remove the host by hand.
            // Only the second quotes the host id so the operator can find it.
            if (withdrawn_) {
                return "Ce poste a bien été rattaché chez votre interlocuteur, mais votre Mac n'a "
                       "pas pu conserver la clé qui va avec : le rattachement aurait été "
                       "inutilisable. Nous l'avons donc annulé de l'autre côté, et il ne reste "
                       "rien. Rappelez votre interlocuteur, il vous donnera un nouveau code.";
            }
            return "Ce poste a bien été rattaché chez votre interlocuteur, mais votre Mac n'a pas "
                   "pu conserver la clé qui va avec : ce rattachement est inutilisable, et nous "
                   "n'avons pas réussi à l'annuler de l'autre côté. Rappelez votre interlocuteur "
                   "et demandez-lui de RETIRER de sa liste le poste portant l'identifiant " +
                   hostIDForDisplay(detail_) + " — sans quoi il y restera pour rien.";
        case Case::refused:
            return "Ce code n'a pas été accepté. Il est peut-être périmé, ou déjà utilisé. "
                   "Rappelez votre interlocuteur et demandez-lui un nouveau code.";
        case Case::alreadyEnrolledElsewhere:
            return "Ce poste est déjà rattaché à une autre entreprise. Il faut d'abord l'en "
                   "retirer depuis ce poste — la commande « unenrol » — avant de le rattacher "
                   "ici.";
        case Case::rateLimited:
            return "Trop de tentatives en peu de temps. Patientez une minute, puis recommencez "
                   "avec un nouveau code.";
    }
    // As in describeText, this is reached only for a value outside the enumerators.
    return {};
}

}  // namespace vazodizovo

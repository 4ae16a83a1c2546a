// The enrolment's operations: the ceremony from its start to its confirmation on the
// coordinator's worker, and the settings of an enrolled machine.
#include "app/coordinator/session_coordinator.hpp"

#include "app/coordinator/worker.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {
namespace {

// Used only when the keychain mode reports that no key can be stored; startEnrolment then fails
// before any ceremony is made, and the keychain's warning lines, joined with spaces, become the
// technical detail.
constexpr const char* kKeychainUnavailableMessage =
    "Ce Mac ne peut pas conserver la clé d'identité que le rattachement exige : nous ne "
    "commençons donc pas, plutôt que de vous rattacher à une entreprise sans pouvoir vous y "
    "connecter ensuite. Rappelez votre interlocuteur, il vous indiquera la version à installer.";
// The sentence and detail of a refusal made on this machine; refuseEnrolment sets both directly
// instead of going through failEnrolment, so they do not depend on the type of any error.
constexpr const char* kRefusedEnrolmentMessage =
    "Rattachement annulé : les quatre mots ne correspondaient pas. C'est la bonne réaction, et "
    "rien n'a été enregistré. Rappelez votre interlocuteur sur son numéro habituel.";
constexpr const char* kRefusedEnrolmentDetail =
    "empreinte refusée par le client — fermeture 4403 (§5)";
// For an error that carries no sentence of its own.
constexpr const char* kEnrolmentGenericMessage =
    "Le rattachement n'a pas pu aboutir. Rien n'a été enregistré. Réessayez dans un instant ; si "
    "cela recommence, rappelez votre interlocuteur.";

}  // namespace

// Enrolment -----------------------------------------------------------------------------------

void SessionCoordinator::failEnrolment(const ErrorPtr& error) {
    // These defaults remain when error is null or when it holds anything other than a
    // ClientReadableError: the catch-all below keeps them.
    std::string message = kEnrolmentGenericMessage;
    std::string detail = describeError(error);
    try {
        if (error) {
            // Rethrowing the stored exception is how its type is tested. Only a
            // ClientReadableError replaces both the person's sentence and the support detail with
            // its own.
            std::rethrow_exception(error);
        }
    } catch (const ClientReadableError& readable) {
        message = readable.clientMessage();
        detail = readable.technicalDetail();
    } catch (...) {
    }
    // Only the step changes here; operatorName keeps whatever the ceremony last set.
    enrolment_.step = EnrolmentProgress::Failed{std::move(message), std::move(detail)};
    changed();
}

// Does nothing while a ceremony is running (Connecting, WaitingForOperator or
// ComparingFingerprint). A Done or Failed step from an earlier attempt is simply replaced.
void SessionCoordinator::startEnrolment(const std::string& code, const std::string& hostName,
                                        bool forceAllowed) {
    if (enrolment_.isRunning()) {
        return;
    }
    if (d_.keychainMode.isUnavailable()) {
        enrolment_.step = EnrolmentProgress::Failed{
            kKeychainUnavailableMessage, text::joined(d_.keychainMode.warningLines(), " ")};
        changed();
        return;
    }
    // What the person typed is cleaned and trimmed; the service checks the code itself.
    const auto cleanCode = text::trimmed(text::repairUTF8(code));
    const auto cleanName = text::trimmed(text::repairUTF8(hostName));

    // Each start takes a new generation. Every callback below carries the generation it was made
    // with and runs only when isCurrentCeremony accepts it, so that events of an earlier ceremony
    // can be told apart from this one's.
    const unsigned generation = ++ceremonyGeneration_;
    confirmingEnrolment_ = false;
    enrolmentNotes_.clear();
    // Publishing Connecting also clears operatorName, and the notes and confirming flag were
    // cleared just above, so nothing from a previous attempt reaches the screens.
    enrolment_ = EnrolmentProgress{EnrolmentProgress::Connecting{}, std::nullopt};
    changed();

    std::shared_ptr<CeremonyHandle> ceremony;
    try {
        // A missing factory is handled like a factory that throws: both end in failEnrolment, so
        // the step becomes Failed and no callbacks are registered.
        if (!d_.makeCeremony) {
            throw Error("aucune fabrique de rattachement n'est branchée");
        }
        ceremony = d_.makeCeremony(cleanCode, cleanName, forceAllowed);
    } catch (...) {
        failEnrolment(std::current_exception());
        return;
    }
    ceremony_ = ceremony;

    // Only a weak pointer is captured, so pending ceremony events do not keep the coordinator
    // alive; once it is gone, their work is dropped.
    std::weak_ptr<SessionCoordinator> weak = weak_from_this();
    // Every handler registered below changes coordinator state only through this helper. It posts
    // the work to the main thread with onMain and runs it there only if the generation is still
    // current.
    auto toMain = [weak, generation](std::function<void(SessionCoordinator&)> work) {
        if (auto self = weak.lock()) {
            self->onMain([generation, work = std::move(work)](SessionCoordinator& c) {
                if (c.isCurrentCeremony(generation)) {
                    work(c);
                }
            });
        }
    };
    ceremony->setOnSession([toMain](const std::string& sessionCode) {
        toMain([sessionCode](SessionCoordinator& c) {
            c.enrolment_.step = EnrolmentProgress::WaitingForOperator{sessionCode};
            c.changed();
        });
    });
    ceremony->setOnPaired([toMain](const std::string& words, const std::string& operatorName) {
        toMain([words, operatorName](SessionCoordinator& c) {
            c.enrolment_.operatorName = operatorName;
            c.enrolment_.step = EnrolmentProgress::ComparingFingerprint{words};
            c.changed();
        });
    });
    // A close is ignored once the step is no longer running or while a confirmation is under way.
    // For example, after refuseEnrolment has set Failed with the refusal message, the close that
    // follows finds isRunning false and leaves that message in place.
    ceremony->setOnClosed([toMain](ErrorPtr error) {
        toMain([error](SessionCoordinator& c) {
            // A confirmation in progress closes the tunnel itself: its own result decides.
            if (c.enrolment_.isRunning() && !c.confirmingEnrolment_) {
                c.ceremony_.reset();
                c.failEnrolment(error);
            }
        });
    });
    // Warnings are kept in enrolmentNotes_, where confirmEnrolment picks them up as the
    // supportLines of Done. They are also applied as a Noted input.
    ceremony->setOnWarn([toMain](const std::string& line) {
        toMain([line](SessionCoordinator& c) {
            c.enrolmentNotes_.push_back(line);
            c.apply(inputs::Noted{line});
        });
    });
    // start may block while it connects, so it runs on a worker. If it throws, the failure is
    // carried back to the main thread and ends the enrolment there.
    async([ceremony, toMain] {
        try {
            ceremony->start();
        } catch (...) {
            auto error = std::current_exception();
            toMain([error](SessionCoordinator& c) {
                c.ceremony_.reset();
                c.failEnrolment(error);
            });
        }
    });
}

// Only accepted in ComparingFingerprint with a live ceremony. A second confirmation is ignored
// while the first is running.
void SessionCoordinator::confirmEnrolment() {
    const auto* comparing = enrolment_.as<EnrolmentProgress::ComparingFingerprint>();
    if (!ceremony_ || !comparing || confirmingEnrolment_) {
        return;
    }
    // From here on the result decides alone: refusing or cancelling would throw away a key
    // and a record that may be stored, and tell the person that nothing was.
    confirmingEnrolment_ = true;
    // The same words are kept with confirming set to true; the screens use this to disable both
    // answers.
    enrolment_.step = EnrolmentProgress::ComparingFingerprint{comparing->words, true};
    // The Confirmation is shared between the worker and waitForConfirmation; confirmation_ is how
    // waitForConfirmation finds it.
    auto confirmation = std::make_shared<Confirmation>();
    confirmation_ = confirmation;
    changed();
    const unsigned generation = ceremonyGeneration_;
    std::weak_ptr<SessionCoordinator> weak = weak_from_this();
    // The ceremony and the identity are captured by value, so the worker reads no coordinator
    // member while it blocks.
    async([weak, generation, confirmation, ceremony = ceremony_, identity = d_.identity] {
        std::optional<EnrolmentRecord> record;
        ErrorPtr error;
        try {
            record = ceremony->confirm();
        } catch (...) {
            error = std::current_exception();
        }
        // The keychain is read here, not on the main thread.
        auto stored = identity ? identity->state() : EnrolmentState::notEnrolled();
        {
            // done is set and waiters are woken before anything is posted to the main thread. As a
            // result, a main-thread caller blocked in waitForConfirmation is released without
            // needing the main thread.
            std::lock_guard lock(confirmation->mutex);
            confirmation->done = true;
        }
        confirmation->ended.notify_all();
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // The confirming flag, the confirmation and the ceremony are all cleared before the result
        // is applied, so a close arriving afterwards finds no running ceremony to fail.
        self->onMain([generation, record, error, stored](SessionCoordinator& c) {
            if (!c.isCurrentCeremony(generation)) {
                return;
            }
            c.confirmingEnrolment_ = false;
            c.confirmation_.reset();
            c.ceremony_.reset();
            // confirm returns a record or throws, so an empty record means error is set. Done
            // takes the host name and force choice from the stored record, not from what was
            // typed, and enrolmentState_ from the keychain read-back.
            if (record) {
                c.enrolment_.step = EnrolmentProgress::Done{record->hostName, record->forceAllowed,
                                                            c.enrolmentNotes_};
                c.enrolmentState_ = stored;
                c.changed();
            } else {
                c.failEnrolment(error);
            }
        });
    });
}

// Returns at once when no confirmation is in flight. Otherwise it blocks the caller until the
// worker marks the confirmation done or kConfirmationWait passes. The local copy keeps the
// Confirmation alive even if confirmation_ is reset meanwhile.
void SessionCoordinator::waitForConfirmation() {
    auto confirmation = confirmation_;
    if (!confirmation) {
        return;
    }
    std::unique_lock lock(confirmation->mutex);
    confirmation->ended.wait_for(lock, kConfirmationWait, [&] { return confirmation->done; });
}

// Ignored when there is no ceremony or once a confirmation has begun, because that confirmation's
// own result ends the enrolment.
void SessionCoordinator::refuseEnrolment() {
    if (!ceremony_ || confirmingEnrolment_) {
        return;
    }
    // ceremony_ is emptied before refuse() is called. Failed is set after it, so the close that
    // the refusal causes finds isRunning false and does not replace the refusal message.
    auto ceremony = std::move(ceremony_);
    ceremony_.reset();
    ceremony->refuse();
    enrolment_.step = EnrolmentProgress::Failed{kRefusedEnrolmentMessage, kRefusedEnrolmentDetail};
    changed();
}

// Works even without a ceremony. Resetting to a default EnrolmentProgress gives the Idle step and
// no operator name, which hides the ceremony screens.
void SessionCoordinator::cancelEnrolment() {
    if (confirmingEnrolment_) {
        return;  // its own result ends it
    }
    auto ceremony = std::move(ceremony_);
    ceremony_.reset();
    if (ceremony) {
        ceremony->cancel();
    }
    enrolment_ = EnrolmentProgress{};
    changed();
}

// Unlike the confirmation and settings paths, this reads the keychain on the calling thread.
void SessionCoordinator::refreshEnrolmentState() {
    enrolmentState_ = d_.identity ? d_.identity->state() : EnrolmentState::notEnrolled();
    changed();
}

// Only one change at a time: a call made while another is in flight is dropped, and its done is
// never called.
void SessionCoordinator::changeSettings(EnrolmentSettingsChange change,
                                        std::function<void(HostIdentity&)> write,
                                        SettingsDone done) {
    if (settingsChange_.inFlight()) {
        return;
    }
    // The pending change is published before the write starts, so the screens show its value at
    // once and disable the other controls.
    settingsChange_ = change;
    changed();
    std::weak_ptr<SessionCoordinator> weak = weak_from_this();
    async([weak, identity = d_.identity, write = std::move(write), done = std::move(done)] {
        ErrorPtr error;
        try {
            if (!identity) {
                throw HostIdentityError::notEnrolled();
            }
            write(*identity);
        } catch (...) {
            error = std::current_exception();
        }
        // Read back here too: the keychain may block the main thread as much as the write.
        auto stored = identity ? identity->state() : EnrolmentState::notEnrolled();
        if (auto self = weak.lock()) {
            // On the main thread, the pending change is cleared and the state read back is stored
            // even after a failure; then done receives the error, which is null on success. If the
            // coordinator is gone, done is never called.
            self->onMain([error, stored = std::move(stored), done](SessionCoordinator& c) {
                c.settingsChange_ = {};
                c.enrolmentState_ = stored;
                c.changed();
                if (done) {
                    done(error);
                }
            });
        }
    });
}

void SessionCoordinator::unenrol(SettingsDone done) {
    // The withdrawal flag alone makes the change count as in flight, with no forced-access value
    // pending.
    changeSettings(
        {std::nullopt, true}, [](HostIdentity& identity) { identity.unenrol(); }, std::move(done));
}

// forceAllowed holds a value even when that value is false, so inFlight is true and the settings
// screen shows the value being written.
void SessionCoordinator::setForceAllowed(bool value, SettingsDone done) {
    changeSettings(
        {value, false}, [value](HostIdentity& identity) { identity.setForceAllowed(value); },
        std::move(done));
}

}  // namespace vazodizovo

// The ceremony on a scripted relay link and a scripted service.
#include "core/identity/enrolment_ceremony.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "core/crypto/random.hpp"
#include "core/crypto/sha256.hpp"
#include "core/identity/host_attestation_verifier.hpp"
#include "core/identity/host_wire.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/support/base64url.hpp"
#include "core/support/uuid.hpp"
#include "core/tunnel/close_reason.hpp"
#include "core/tunnel/tunnel_error.hpp"
#include "scripted_enrolment_api.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/scripted_transport.hpp"
#include "tests/unit/identity/identity_test_support.hpp"

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedEnrolmentAPI;
using testing::ScriptedTransport;
using testing::ScriptedTransportFactory;

// The enrolment code expected in HELLO and in each completion, and hashed for the attestation
// check.
constexpr const char* kCode = "483921";

// What the ceremony told its owner, in order.
class Seen {
  public:
    // The event is added under the lock, and waiters are woken only after the lock is released.
    void push(std::string kind, std::string text, ErrorPtr error = nullptr) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::move(kind), std::move(text), std::move(error)});
        }
        changed_.notify_all();
    }
    struct Event {
        std::string kind;
        std::string text;
        ErrorPtr error;
    };
    // Waits up to 5 seconds. The predicate runs first and scans from the oldest event, so an event
    // already recorded is found at once and the earliest match is returned. Returns nullopt on
    // timeout.
    std::optional<Event> waitFor(const std::string& kind) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        changed_.wait_for(lock, 5s, [&] {
            for (const auto& e : events_) {
                if (e.kind == kind) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Returns a copy, so callers read it without holding the lock.
    std::vector<Event> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Builds a ceremony on scripted transports, a scripted service and a manual keep-alive clock, and
// drives the relay side by hand.
class CeremonyTest : public ::testing::Test {
  public:
    // The default host name has surrounding spaces; the completion carries it trimmed, as
    // confirmEnrolsAnnouncesThenCloses shows.
    void make(std::shared_ptr<SecretStore> secrets = std::make_shared<InMemorySecretStore>(),
              std::string hostName = "  Poste de l'accueil ") {
        store = std::move(secrets);
        identity = std::make_shared<HostIdentity>(store);
        api = std::make_shared<ScriptedEnrolmentAPI>();
        // Returns the fixture's acceptance as it is when the call happens, so a test can change it
        // after make().
        api->onComplete = [this](const EnrolmentCompletion&) { return acceptance; };
        clock = std::make_shared<testing::ManualKeepAliveClock>();
        DisplayDescriptor display;
        display.id = 1;
        display.w = 1280;
        display.h = 800;
        display.name = "Écran";
        ceremony =
            EnrolmentCeremony::make("ws://relay.test/ws/agent", kCode, std::move(hostName), false,
                                    identity, api, {display}, transports().factory(), clock);
        // The callbacks share the record, not the fixture: a close delivered on a pool thread may
        // land after the test has ended.
        ceremony->setOnSession(
            [seen = seenPtr](const SessionPayload& s) { seen->push("session", s.sessionID); });
        ceremony->setOnPaired([seen = seenPtr](const std::string& phrase, const std::string& name) {
            seen->push("paired", phrase + "|" + name);
        });
        ceremony->setOnClosed(
            [seen = seenPtr](ErrorPtr e) { seen->push("closed", describeError(e), e); });
        ceremony->setWarn([seen = seenPtr](const std::string& line) { seen->push("warn", line); });
    }

    std::shared_ptr<ScriptedTransport> link() { return transports().latest(); }
    ScriptedTransportFactory& transports() { return *transportsPtr; }

    // A new ceremony for the next case of a table; earlier links stay alive for late completions.
    void fresh() {
        ceremony.reset();
        retired.push_back(std::move(transportsPtr));
        transportsPtr = std::make_unique<ScriptedTransportFactory>();
        // Clearing the shared record keeps waitFor from matching an event left over from the
        // previous case.
        seen.clear();
    }

    // Creates the ceremony if none exists, starts it, waits for its first frame and decodes that
    // frame as HELLO.
    HelloPayload started() {
        if (!ceremony) {
            make();
        }
        ceremony->start();
        EXPECT_TRUE(link()->waitForSent(1));
        auto frames = link()->sentFrames();
        return ProtoJSON::decode<HelloPayload>(frames.at(0).payload);
    }

    // Plays the relay: it sends SESSION and waits for onSession. The viewer's keys come from the
    // agent's HELLO key and the session id. It then sends PEER and returns once onPaired has
    // fired.
    void paired(const std::string& operatorName = "Camille") {
        HelloPayload hello = started();
        sessionID = randomUuid().text();
        SessionPayload s{sessionID, "123456", 600};
        ASSERT_TRUE(link()->deliverFrame(Frame(MsgType::session, 0, ProtoJSON::encode(s))));
        ASSERT_TRUE(link()->waitForReceive());
        ASSERT_TRUE(seen.waitFor("session"));
        auto agentKey = base64url::decode(hello.pubkey);
        ASSERT_TRUE(agentKey);
        // These keys let the test open the sealed frames the agent sends to the viewer.
        viewerKeys = viewer.derive(*agentKey, std::string_view(sessionID));
        PeerPayload p;
        p.sessionID = sessionID;
        p.pubkey = viewer.publicKeyBase64URL();
        p.operatorName = operatorName;
        ASSERT_TRUE(link()->deliverFrame(Frame(MsgType::peer, 0, ProtoJSON::encode(p))));
        ASSERT_TRUE(seen.waitFor("paired"));
    }

    // The index of the sealed hostIdentity frame among what was sent, if any.
    std::optional<std::size_t> announcementIndex() {
        auto frames = link()->sentFrames();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].msgType == MsgType::hostIdentity) {
                return i;
            }
        }
        return std::nullopt;
    }

    bool waitForCancel() {
        // Polls up to 500 times at 10 ms, about 5 seconds, for the first cancel on the latest
        // link.
        for (int i = 0; i < 500 && link()->cancels().empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return !link()->cancels().empty();
    }

    std::unique_ptr<ScriptedTransportFactory> transportsPtr =
        std::make_unique<ScriptedTransportFactory>();
    // Factories from earlier cases, kept alive so their links outlive the ceremonies that used
    // them.
    std::vector<std::unique_ptr<ScriptedTransportFactory>> retired;
    std::shared_ptr<testing::ManualKeepAliveClock> clock;
    std::shared_ptr<SecretStore> store;
    std::shared_ptr<HostIdentity> identity;
    std::shared_ptr<ScriptedEnrolmentAPI> api;
    // The host id, tenant id, tenant name and force flag the scripted service returns on
    // completion.
    EnrolmentAcceptance acceptance{"0b6f1a2c-8d4e-4f3a-9c2b-1d0e9f8a7b6c", "t-7", "Acme", true};
    std::shared_ptr<EnrolmentCeremony> ceremony;
    std::shared_ptr<Seen> seenPtr = std::make_shared<Seen>();
    // The declaration order matters: seenPtr comes first, so it is set when this reference is
    // bound to it.
    Seen& seen = *seenPtr;
    Keypair viewer;
    std::string sessionID;
    std::shared_ptr<SessionKeys> viewerKeys;
};

TEST_F(CeremonyTest, helloCarriesTheCodeAndNoAttestation) {
    make();
    // A 15-second keep-alive, which start() schedules once on the manual clock.
    EXPECT_EQ(ceremony->tunnel()->keepAliveInterval(), 15.0);
    EXPECT_TRUE(transports().count() == 0) << "nothing connects before start()";
    HelloPayload hello = started();
    EXPECT_EQ(hello.enrolmentCode, kCode);
    // A HELLO from this ceremony carries no host attestation.
    EXPECT_FALSE(hello.host);
    ASSERT_EQ(hello.displays.size(), 1u);
    EXPECT_EQ(hello.displays[0].name, "Écran");
    EXPECT_EQ(base64url::decode(hello.pubkey)->size(), 32u);
    EXPECT_EQ(clock->scheduledIntervals(), std::vector<double>{15.0});
}

TEST_F(CeremonyTest, callbacksCarrySessionWordsAndCleanedOperatorName) {
    make();
    // A name made only of control characters is shown as "(nom non communiqué)".
    paired("\x01\x02\x7f");
    EXPECT_EQ(seen.waitFor("session")->text, sessionID);
    auto phrase = ceremony->tunnel()->snapshot().fingerprint;
    ASSERT_TRUE(phrase);
    EXPECT_EQ(ceremony->fingerprint(), phrase);
    EXPECT_EQ(seen.waitFor("paired")->text, *phrase + "|(nom non communiqué)");

    // The server closes with 4408, and onClosed must get that exact TunnelError.
    ASSERT_TRUE(link()->closeByServer(4408, "session_expired"));
    auto closed = seen.waitFor("closed");
    ASSERT_TRUE(closed);
    try {
        std::rethrow_exception(closed->error);
    } catch (const TunnelError& e) {
        EXPECT_EQ(e, TunnelError::closed(4408, "session_expired"));
    } catch (...) {
        ADD_FAILURE() << "the close cause reaches onClosed unchanged";
    }
}

TEST_F(CeremonyTest, confirmBeforePairingTouchesNothing) {
    make();
    // Before PEER, confirm throws sessionLost with no cause, both right after HELLO and after
    // SESSION.
    auto check = [&] {
        try {
            ceremony->confirm();
            ADD_FAILURE() << "confirm() before PEER succeeded";
        } catch (const EnrolmentFailure& f) {
            EXPECT_EQ(f.kind(), EnrolmentFailure::Case::sessionLost);
            EXPECT_FALSE(f.error());
            EXPECT_EQ(f.description(), "séance de cérémonie fermée : -");
        }
    };
    started();
    check();
    SessionPayload s{randomUuid().text(), "123456", 600};
    ASSERT_TRUE(link()->deliverFrame(Frame(MsgType::session, 0, ProtoJSON::encode(s))));
    ASSERT_TRUE(seen.waitFor("session"));
    check();
    // A refused confirm sends no request, stores nothing and leaves the tunnel open.
    EXPECT_TRUE(api->completions().empty());
    EXPECT_TRUE(store->accounts().empty());
    EXPECT_TRUE(link()->cancels().empty());
}

TEST_F(CeremonyTest, confirmEnrolsAnnouncesThenCloses) {
    make();
    paired();
    EnrolmentRecord record = ceremony->confirm();

    auto completions = api->completions();
    ASSERT_EQ(completions.size(), 1u);
    const auto& c = completions[0];
    EXPECT_EQ(c.code, kCode);
    EXPECT_EQ(c.sessionID, sessionID);
    EXPECT_EQ(c.name, "Poste de l'accueil");
    EXPECT_FALSE(c.forceAllowed);
    // The attestation is rebuilt from the code digest, the sent key, the session UUID bytes, force
    // flag false and the trimmed name, and then verified against the sent signature.
    auto digest = HostWire::enrolmentCodeDigest(kCode);
    auto key = base64url::decode(c.identity);
    auto sig = base64url::decode(c.sig);
    ASSERT_TRUE(key && sig);
    EXPECT_EQ(HostAttestationVerifier::verifyEnrolment(digest, *key, Uuid::parse(sessionID)->bytes,
                                                       false, c.name, *sig),
              HostAttestationVerifier::Outcome::valid);

    // The service's answer decides what is stored.
    EXPECT_EQ(record.hostID, acceptance.hostID);
    EXPECT_EQ(record.tenantID, "t-7");
    EXPECT_EQ(record.tenantName, "Acme");
    EXPECT_TRUE(record.forceAllowed);
    EXPECT_EQ(record.pubkey, c.identity);
    EXPECT_EQ(identity->state(), EnrolmentState::enrolled(record));
    EXPECT_TRUE(api->withdrawals().empty());

    // The tunnel is closed after confirm; the test waits for that cancel before checking frames.
    ASSERT_TRUE(waitForCancel());
    auto index = announcementIndex();
    ASSERT_TRUE(index);
    Frame frame = link()->sentFrames().at(*index);
    EXPECT_EQ(frame.flags, 0);
    // The announcement is sealed with flags 0 and must open with the viewer's keys in the
    // agent-to-viewer direction.
    auto plain = viewerKeys->openedPayload(frame, Direction::agentToViewer);
    EXPECT_EQ(ProtoJSON::decode<HostIdentityAnnouncement>(plain),
              (HostIdentityAnnouncement{record.hostID, record.pubkey}));
    auto cancel = link()->cancels().at(0);
    EXPECT_EQ(cancel.code, closeCode(CloseReason::clientClosed));
    // sentBefore above the index means the close was recorded after the announcement frame left.
    EXPECT_GT(cancel.sentBefore, *index) << "the announcement leaves before the close";
    EXPECT_TRUE(ceremony->identityAnnounced());
    EXPECT_FALSE(ceremony->identityAnnouncementError());
    auto closed = seen.waitFor("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(SessionEnding::from(closed->error).kind(), SessionEnding::Case::closedByClient);
}

TEST_F(CeremonyTest, serviceFailuresReachTheCallerUnchanged) {
    const EnrolmentFailure failures[] = {
        EnrolmentFailure::refused(),
        EnrolmentFailure::rejected("nom refusé"),
        EnrolmentFailure::unreadable("statut 302"),
        EnrolmentFailure::transport(std::make_exception_ptr(NetworkError("délai dépassé"))),
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.description());
        fresh();
        make();
        // The lambda holds failure by reference; that works because confirm runs within the same
        // loop pass.
        api->onComplete = [&](const EnrolmentCompletion&) -> EnrolmentAcceptance { throw failure; };
        paired();
        try {
            ceremony->confirm();
            ADD_FAILURE() << "confirm() succeeded";
        } catch (const EnrolmentFailure& f) {
            EXPECT_EQ(f.kind(), failure.kind());
            EXPECT_EQ(f.description(), failure.description());
        }
        EXPECT_TRUE(store->accounts().empty());
        EXPECT_TRUE(api->withdrawals().empty());
        EXPECT_TRUE(link()->cancels().empty()) << "the tunnel stays open";
        // Closes this case's tunnel before fresh() moves on.
        ceremony->cancel();
    }
}

TEST_F(CeremonyTest, preparationErrorsComeBeforeAnyRequest) {
    // A name of only whitespace is refused with HostIdentityError before any completion is sent.
    make(std::make_shared<InMemorySecretStore>(), " \n ");
    paired();
    EXPECT_THROW(ceremony->confirm(), HostIdentityError);
    EXPECT_TRUE(api->completions().empty());
}

TEST_F(CeremonyTest, storeFailureAfterAcceptanceWithdrawsOnce) {
    using testing_identity::FlakySecretStore;
    struct Case {
        int failingWrite;  // 1: the key, 2: the record
        bool withdrawalSucceeds;
    };
    const Case cases[] = {{1, true}, {2, true}, {1, false}, {2, false}};
    for (const auto& k : cases) {
        // The trace shows 11, 21, 10 or 20: the failing write, then 1 if the withdrawal succeeds.
        SCOPED_TRACE(k.failingWrite * 10 + k.withdrawalSucceeds);
        fresh();
        auto flaky = std::make_shared<FlakySecretStore>(
            k.failingWrite, SecretStoreError::keychain(-25300, "SecItemAdd"));
        make(flaky);
        if (!k.withdrawalSucceeds) {
            api->onWithdraw = [](const EnrolmentWithdrawal&) {
                throw EnrolmentFailure::unreadable("POST /api/enrolment/withdraw → statut 500");
            };
        }
        paired();
        try {
            ceremony->confirm();
            ADD_FAILURE() << "confirm() succeeded";
        } catch (const EnrolmentFailure& f) {
            ASSERT_EQ(f.kind(), EnrolmentFailure::Case::pinnedButNotStored);
            // The detail carries the host id the service accepted.
            EXPECT_EQ(f.detail(), acceptance.hostID);
            EXPECT_EQ(f.withdrawn(), k.withdrawalSucceeds);
            const std::string storeText = describeError(f.error());
            EXPECT_EQ(storeText, SecretStoreError::keychain(-25300, "SecItemAdd").description());
            if (k.withdrawalSucceeds) {
                EXPECT_FALSE(f.withdrawalError());
                EXPECT_NE(f.clientMessage().find("Nous l'avons donc annulé"), std::string::npos);
            } else {
                EXPECT_EQ(describeError(f.withdrawalError()),
                          "réponse hors contrat : POST /api/enrolment/withdraw → statut 500");
                EXPECT_NE(f.clientMessage().find("portant l'identifiant " + acceptance.hostID),
                          std::string::npos);
                EXPECT_NE(f.description().find("dépose EN ÉCHEC : réponse hors contrat"),
                          std::string::npos);
            }
        }
        auto withdrawals = api->withdrawals();
        // Exactly one withdrawal, built from the sent completion and the accepted host id, whether
        // it succeeded or not.
        ASSERT_EQ(withdrawals.size(), 1u);
        EXPECT_EQ(withdrawals[0],
                  EnrolmentWithdrawal::from(api->completions().at(0), acceptance.hostID));
        // The inner store is empty even when the key write succeeded and only the record failed.
        EXPECT_TRUE(flaky->inner.accounts().empty()) << "nothing is left behind";
        ASSERT_FALSE(link()->cancels().empty()) << "closed at once";
        EXPECT_EQ(link()->cancels()[0].code, closeCode(CloseReason::clientClosed));
        // After a failed store the tunnel closes with no announcement sent.
        EXPECT_FALSE(announcementIndex());
    }
}

TEST_F(CeremonyTest, announcementFailureKeepsTheEnrolmentAndWarns) {
    make();
    paired();
    // The relay closes before confirm, so the enrolment is stored but the announcement cannot be
    // sent.
    ASSERT_TRUE(link()->closeByServer(4001, "operator_closed"));
    ASSERT_TRUE(seen.waitFor("closed"));
    EnrolmentRecord record = ceremony->confirm();
    EXPECT_EQ(identity->state(), EnrolmentState::enrolled(record));
    EXPECT_FALSE(ceremony->identityAnnounced());
    ASSERT_TRUE(ceremony->identityAnnouncementError());
    auto warn = seen.waitFor("warn");
    ASSERT_TRUE(warn);
    // The warning joins a fixed French prefix with the recorded announcement error.
    EXPECT_EQ(warn->text, "la clé d'identité n'a pas pu être transmise à la console : " +
                              describeError(ceremony->identityAnnouncementError()));
    EXPECT_FALSE(announcementIndex());
}

TEST_F(CeremonyTest, refuseAndCancelCloseWithTheirCodes) {
    struct Case {
        bool refuse;
        CloseReason wire;
        SessionEnding::Case ending;
    };
    const Case cases[] = {
        {true, CloseReason::fingerprintRejected, SessionEnding::Case::fingerprintRejected},
        {false, CloseReason::clientClosed, SessionEnding::Case::closedByClient}};
    for (const auto& k : cases) {
        fresh();
        make();
        paired();
        // The conditional is used only to pick which call to make.
        k.refuse ? ceremony->refuse() : ceremony->cancel();
        auto closed = seen.waitFor("closed");
        ASSERT_TRUE(closed);
        EXPECT_EQ(SessionEnding::from(closed->error).kind(), k.ending);
        ASSERT_EQ(link()->cancels().size(), 1u);
        EXPECT_EQ(link()->cancels()[0].code, closeCode(k.wire));
        EXPECT_EQ(link()->cancels()[0].reason, std::string(rawValue(k.wire)));
    }
}

TEST_F(CeremonyTest, callbacksAfterTheCeremonyIsGoneDoNothing) {
    make();
    started();
    auto transport = link();
    std::weak_ptr<EnrolmentCeremony> weak = ceremony;
    // The tunnel is kept so it can be closed by hand at the end; dropping the ceremony alone does
    // not close it.
    auto tunnel = ceremony->tunnel();
    ceremony.reset();
    EXPECT_TRUE(weak.expired());
    SessionPayload s{randomUuid().text(), "123456", 600};
    transport->deliverFrame(Frame(MsgType::session, 0, ProtoJSON::encode(s)));
    // Gives a late callback time to run before the record is checked for emptiness.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(seen.all().empty());
    tunnel->close();
}

}  // namespace
}  // namespace vazodizovo

// A whole enrolment on loopback: the ceremony over wss to the development relay, the viewer
// joining with the enrolment code, the completion over https, the key and record in the real
// Secret Service (run inside scripts/test-env).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "core/identity/enrolment_api_http.hpp"
#include "core/identity/enrolment_ceremony.hpp"
#include "core/identity/host_attestation_verifier.hpp"
#include "core/identity/keychain_store.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/support/base64url.hpp"
#include "core/support/tls_client.hpp"
#include "core/tunnel/keep_alive_clock.hpp"
#include "core/tunnel/vaviri_tunnel.hpp"
#include "core/tunnel/websocket_transport.hpp"
#include "tools/dev-relay/dev_relay.hpp"
#include "tools/dev-viewer/dev_viewer.hpp"

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;

// Waits for values set from other threads.
template <class T>
class Latch {
  public:
    // The value is stored under the lock and waiters are woken after it is released. A later set
    // overwrites the earlier value.
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
        }
        changed_.notify_all();
    }
    // Without reset a latch keeps its value, and every later wait would return at once with the
    // old value.
    void reset() {
        std::lock_guard lock(mutex_);
        value_.reset();
    }
    // Returns the value as soon as one is present, or an empty optional once the timeout passes;
    // 15 seconds by default.
    std::optional<T> wait(std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return value_.has_value(); });
        return value_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> value_;
};

// The real Secret Service, except that writing the record fails: the key cannot be kept.
class RecordWriteFails final : public SecretStore {
  public:
    explicit RecordWriteFails(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
    std::optional<Bytes> read(const std::string& account) override { return inner_->read(account); }
    // Only the enrolment-record account fails. The signing key still reaches the real store, so
    // the test can see whether the failed enrolment removes it again.
    void write(ByteView data, const std::string& account) override {
        if (account == HostIdentity::Account::enrolment) {
            throw SecretStoreError::keychain(5, "écriture refusée pour le test");
        }
        inner_->write(data, account);
    }
    void remove(const std::string& account) override { inner_->remove(account); }
    std::set<std::string> accounts() override { return inner_->accounts(); }

  private:
    std::shared_ptr<SecretStore> inner_;
};

class EnrolmentEndToEnd : public ::testing::Test {
  protected:
    // Without a session bus the test is skipped, and TearDown then finds relay_ unset. A random
    // number in the directory and store names keeps concurrent or leftover runs apart.
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "no session bus: run inside scripts/test-env";
        }
        std::random_device random;
        dir_ = std::filesystem::temp_directory_path() /
               ("ovane-enrolment-e2e-" + std::to_string(random()));
        dev::RelayOptions options;
        options.tlsDir = dir_;
        relay_ = std::make_unique<dev::DevRelay>(options);
        relay_->start();
        // The caller's CA variable is saved so TearDown can restore it. It is then pointed at the
        // relay's CA so TLS clients in this process accept the loopback relay.
        if (const char* old = std::getenv(tls::caFileVariable)) {
            oldCa_ = old;
        }
        ::setenv(tls::caFileVariable, relay_->caFile()->c_str(), 1);
        store_ = std::make_shared<SecretServiceStore>("ovane.vaviri.test.enrolment." +
                                                      std::to_string(random()));
        identity_ = std::make_shared<HostIdentity>(store_);
    }

    // The ceremony and viewer are stopped before unenrolling. unenrol errors are swallowed so the
    // relay is still stopped and the environment and directory restored.
    void TearDown() override {
        if (!relay_) {
            return;
        }
        if (ceremony_) {
            ceremony_->cancel();
        }
        if (viewer_) {
            viewer_->close();
        }
        try {
            identity_->unenrol();
        } catch (...) {
        }
        relay_->stop();
        oldCa_ ? ::setenv(tls::caFileVariable, oldCa_->c_str(), 1)
               : ::unsetenv(tls::caFileVariable);
        std::filesystem::remove_all(dir_);
    }

    // Start, SESSION, the viewer joins with the enrolment code, both sides show the same words.
    void paired() {
        auto endpoint =
            HTTPEnrolmentAPI::forAgentWebSocket(relay_->agentUrl(), HTTPEnrolmentAPI::completePath);
        ASSERT_TRUE(endpoint);
        ASSERT_EQ(endpoint->rfind("https://127.0.0.1:", 0), 0u);
        ceremony_ = EnrolmentCeremony::make(
            relay_->agentUrl(), kCode, "Poste de test", false, identity_,
            std::make_shared<HTTPEnrolmentAPI>(*endpoint), {}, WebSocketTransport::factory(),
            std::make_shared<SystemKeepAliveClock>());
        // The callbacks share what they record: a close may be delivered after the test ends.
        ceremony_->setOnSession([seen = seen_](const SessionPayload& s) { seen->session.set(s); });
        ceremony_->setOnPaired([seen = seen_](const std::string& phrase, const std::string&) {
            seen->phrase.set(phrase);
        });
        ceremony_->setOnClosed([seen = seen_](ErrorPtr cause) { seen->closed.set(cause); });
        ceremony_->start();
        // The viewer is started only once the ceremony has received its SESSION.
        ASSERT_TRUE(seen_->session.wait());

        dev::ViewerOptions options;
        options.relayUrl = relay_->agentUrl();
        options.code = kCode;
        viewer_ = std::make_shared<dev::DevViewer>(options);
        // Only hostIdentity frames are recorded, decoded as the announcement the ceremony sends
        // after confirming.
        viewer_->setOnSecureFrame([seen = seen_](MsgType type, std::uint8_t, const Bytes& plain) {
            if (type == MsgType::hostIdentity) {
                seen->announcement.set(ProtoJSON::decode<HostIdentityAnnouncement>(plain));
            }
        });
        viewer_->start();
        auto words = viewer_->waitForWords(15s);
        auto phrase = seen_->phrase.wait();
        ASSERT_TRUE(words && phrase);
        // Both sides' words are required before comparing. A timeout on either fails here instead
        // of comparing empty values.
        EXPECT_EQ(*words, *phrase);
    }

    static constexpr const char* kCode = "731904";
    std::filesystem::path dir_;
    std::optional<std::string> oldCa_;
    std::unique_ptr<dev::DevRelay> relay_;
    std::shared_ptr<SecretServiceStore> store_;
    std::shared_ptr<HostIdentity> identity_;
    std::shared_ptr<EnrolmentCeremony> ceremony_;
    std::shared_ptr<dev::DevViewer> viewer_;
    // Held through a shared_ptr so callbacks can outlive a test round. Replacing seen_ gives a
    // round fresh, empty latches.
    struct Seen {
        Latch<SessionPayload> session;
        Latch<std::string> phrase;
        Latch<ErrorPtr> closed;
        Latch<HostIdentityAnnouncement> announcement;
    };
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(EnrolmentEndToEnd, enrolsAnnouncesAndAttests) {
    paired();
    // confirm completes the enrolment over https and returns the record the identity now reports
    // as enrolled.
    EnrolmentRecord record = ceremony_->confirm();

    EXPECT_EQ(identity_->state(), EnrolmentState::enrolled(record));
    EXPECT_EQ(record.hostName, "Poste de test");
    EXPECT_EQ(record.tenantName, dev::EnrolmentService::tenantName);
    auto storedKey = store_->read(HostIdentity::Account::signingKey);
    ASSERT_TRUE(storedKey);
    // The signing key stored in the Secret Service is a 32-byte value.
    EXPECT_EQ(storedKey->size(), 32u);
    auto storedRecord = store_->read(HostIdentity::Account::enrolment);
    ASSERT_TRUE(storedRecord);
    EXPECT_EQ(ProtoJSON::decode<EnrolmentRecord>(*storedRecord), record);

    auto announcement = seen_->announcement.wait();
    ASSERT_TRUE(announcement);
    EXPECT_EQ(*announcement, (HostIdentityAnnouncement{record.hostID, record.pubkey}));
    // After confirming, the ceremony closes its tunnel itself, and the close is reported as
    // closedByClient.
    auto closed = seen_->closed.wait();
    ASSERT_TRUE(closed);
    EXPECT_EQ(SessionEnding::from(*closed).kind(), SessionEnding::Case::closedByClient);
    EXPECT_TRUE(ceremony_->identityAnnounced());

    // The relay pinned the announced key; a later attestation verifies against it, a tampered
    // stored key does not.
    auto pin = relay_->enrolment().pinned(record.hostID);
    ASSERT_TRUE(pin);
    EXPECT_EQ(base64url::encode(pin->identity), record.pubkey);
    // Each call makes a fresh connection key, has the stored identity attest it, and verifies the
    // attestation against the relay's pinned key at the current time.
    auto judge = [&] {
        Keypair connection;
        auto pub = *base64url::decode(connection.publicKeyBase64URL());
        auto fields = HostAttestationFields::decode(identity_->attest(pub));
        return HostAttestationVerifier::verify(fields, pin->identity,
                                               HostWire::rawUUID(record.hostID, "id"), pub,
                                               static_cast<std::int64_t>(std::time(nullptr)));
    };
    EXPECT_EQ(judge(), HostAttestationVerifier::Outcome::valid);
    // The relay judges a later enrolled HELLO the same way: a SESSION, or 4404.
    auto connect = [&] {
        Keypair keypair;
        auto pub = *base64url::decode(keypair.publicKeyBase64URL());
        auto hello = HelloPayload::make(HelloPayload::Enrolled{identity_->attest(pub)},
                                        keypair.publicKeyBase64URL(), {});
        auto session = std::make_shared<Latch<SessionPayload>>();
        auto ended = std::make_shared<Latch<ErrorPtr>>();
        VaviriTunnel::Callbacks callbacks;
        callbacks.onSession = [session](const SessionPayload& s) { session->set(s); };
        callbacks.onClose = [ended](ErrorPtr cause) { ended->set(cause); };
        auto tunnel = std::make_shared<VaviriTunnel>(
            relay_->agentUrl(), std::move(hello), std::move(keypair), 5.0,
            WebSocketTransport::factory(), std::make_shared<SystemKeepAliveClock>(),
            std::move(callbacks));
        tunnel->start();
        return std::tuple{tunnel, session, ended};
    };
    {
        auto [tunnel, session, ended] = connect();
        EXPECT_TRUE(session->wait());
        tunnel->close();
        ended->wait();
    }
    // Overwriting the stored signing key with different 32-byte data makes later attestations come
    // from a key the relay did not pin.
    Bytes otherKey(32, 0x5a);
    store_->write(otherKey, HostIdentity::Account::signingKey);
    EXPECT_NE(judge(), HostAttestationVerifier::Outcome::valid);
    {
        // The relay must end this connection as hostIdentityRejected. wait(0ms) then checks
        // without blocking that no SESSION came first.
        auto [tunnel, session, ended] = connect();
        auto cause = ended->wait();
        ASSERT_TRUE(cause);
        EXPECT_EQ(SessionEnding::from(*cause).kind(), SessionEnding::Case::hostIdentityRejected);
        EXPECT_FALSE(session->wait(0ms));
    }

    // Unenrolling must clear every account this identity wrote to the store.
    identity_->unenrol();
    EXPECT_FALSE(identity_->state().isEnrolled());
    EXPECT_TRUE(store_->accounts().empty());
}

TEST_F(EnrolmentEndToEnd, announcementAndCloseReachASlowRelayWhenTheCeremonyIsReleasedAtOnce) {
    // The relay is slow to read on after the announcement, so the closing handshake takes a
    // while; the owner lets go of the ceremony as soon as confirm() returns.
    relay_->pauseAgentsAfter(MsgType::hostIdentity, 400ms);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Rounds 2 and 3 close the previous viewer, unenrol, and swap in a new Seen. Stale latch
        // values then cannot satisfy this round's waits, while late callbacks still write to the
        // old Seen.
        if (viewer_) {
            viewer_->close();
            identity_->unenrol();
            seen_ = std::make_shared<Seen>();
        }
        paired();
        // The close count is taken before confirm, so only the close produced by this round is
        // detected.
        auto closesBefore = relay_->agentCloses().size();
        EnrolmentRecord record = ceremony_->confirm();
        // Dropping the only handle right after confirm checks that the announcement and close are
        // still delivered with no owner holding the ceremony.
        ceremony_.reset();

        auto announcement = seen_->announcement.wait();
        ASSERT_TRUE(announcement) << "the announcement never reached the console";
        EXPECT_EQ(*announcement, (HostIdentityAnnouncement{record.hostID, record.pubkey}));
        auto closes = relay_->agentCloses();
        // Polls for up to 200 × 50ms = 10 seconds for a new close to appear.
        for (int i = 0; i < 200 && closes.size() == closesBefore; ++i) {
            std::this_thread::sleep_for(50ms);
            closes = relay_->agentCloses();
        }
        ASSERT_EQ(closes.size(), closesBefore + 1) << "no close frame reached the relay";
        // The latest close must carry code 4002 with reason "client_closed".
        EXPECT_EQ(closes.back(), (std::pair<int, std::string>{4002, "client_closed"}));
    }
}

TEST_F(EnrolmentEndToEnd, refusedByTheServiceStoresNothingAndKeepsTheLink) {
    dev::EnrolmentScript script;
    // The scripted relay answers the completion with 409, which confirm must report as
    // alreadyEnrolledElsewhere.
    script.completeStatus = 409;
    relay_->enrolment().setScript(script);
    paired();
    try {
        ceremony_->confirm();
        ADD_FAILURE() << "confirm() succeeded";
    } catch (const EnrolmentFailure& f) {
        EXPECT_EQ(f.kind(), EnrolmentFailure::Case::alreadyEnrolledElsewhere);
    }
    EXPECT_FALSE(identity_->state().isEnrolled());
    EXPECT_TRUE(store_->accounts().empty());
    // A refusal leaves the tunnel open for the ceremony's owner. Only the explicit cancel below
    // closes it, again as closedByClient.
    EXPECT_FALSE(seen_->closed.wait(200ms)) << "the tunnel stays open until its owner ends it";
    ceremony_->cancel();
    auto closed = seen_->closed.wait();
    ASSERT_TRUE(closed);
    EXPECT_EQ(SessionEnding::from(*closed).kind(), SessionEnding::Case::closedByClient);
}

TEST_F(EnrolmentEndToEnd, keyThatCannotBeKeptIsWithdrawnFromTheRelay) {
    // Runs once with a withdrawal that succeeds (204) and once with one that fails (500).
    for (int withdrawStatus : {204, 500}) {
        SCOPED_TRACE(withdrawStatus);
        // The second round stops the first round's ceremony and viewer and clears the latches it
        // uses. The announcement latch is not checked in this test.
        if (ceremony_) {
            ceremony_->cancel();
            viewer_->close();
            seen_->session.reset();
            seen_->phrase.reset();
            seen_->closed.reset();
        }
        dev::EnrolmentScript script;
        script.withdrawStatus = withdrawStatus;
        relay_->enrolment().setScript(script);
        // The new identity writes through RecordWriteFails. Its signing key lands in the real
        // store, but its enrolment record cannot be written.
        identity_ = std::make_shared<HostIdentity>(std::make_shared<RecordWriteFails>(store_));
        int withdrawalsBefore = relay_->enrolment().withdrawals();
        paired();
        try {
            ceremony_->confirm();
            ADD_FAILURE() << "confirm() succeeded";
        } catch (const EnrolmentFailure& f) {
            // The failure must be pinnedButNotStored. It reports withdrawn only when the relay
            // answered 204, and the relay sees exactly one withdrawal attempt in either round.
            ASSERT_EQ(f.kind(), EnrolmentFailure::Case::pinnedButNotStored);
            EXPECT_EQ(f.withdrawn(), withdrawStatus == 204);
            EXPECT_EQ(relay_->enrolment().withdrawals(), withdrawalsBefore + 1);
            // Undone on the relay only when the withdrawal succeeded.
            EXPECT_EQ(relay_->enrolment().pinned(f.detail()).has_value(), withdrawStatus != 204);
            if (withdrawStatus == 500) {
                EXPECT_EQ(describeError(f.withdrawalError()),
                          "réponse hors contrat : POST /api/enrolment/withdraw → statut 500");
            }
        }
        // Even after a failed withdrawal, the signing key that was written must have been removed
        // from the store.
        EXPECT_TRUE(store_->accounts().empty()) << "nothing is left in the keychain";
        // Unlike the 409 case, this failure ends the tunnel without any cancel from the test.
        auto closed = seen_->closed.wait();
        ASSERT_TRUE(closed);
        EXPECT_EQ(SessionEnding::from(*closed).kind(), SessionEnding::Case::closedByClient);
    }
}

}  // namespace
}  // namespace vazodizovo

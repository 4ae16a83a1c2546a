/*
 * Tests HostIdentity's enrolment lifecycle over in-memory, flaky, failing and slow secret stores.
 * prepareEnrolment validates and signs without writing anything; completeEnrolment stores the
 * signing key and the record in two writes. state() reports enrolled only when both items are
 * present and readable. Further tests cover refusing a second enrolment, field checks in order,
 * rollback after a failed write, and setForceAllowed rewriting only the record. Others cover
 * unenrol, attestation errors, concurrent completions, display sanitising and the record's JSON
 * form.
 */
#include "core/identity/host_identity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/identity/host_attestation_verifier.hpp"
#include "core/protocol/host_error.hpp"
#include "core/support/base64url.hpp"
#include "identity_test_support.hpp"

namespace vazodizovo {
namespace {

using namespace testing_identity;

const char* kSession = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
// Date's constructor takes seconds since its reference, which is unix 978307200 (see the last
// test); Date::fromUnix converts from unix seconds.
const Date kNow = Date{787654321.25};

// Returns the caught exception so that its value can be compared. If nothing is thrown, it records
// a failure and throws logic_error instead of returning a made-up value. Exceptions of any other
// type propagate.
template <typename E, typename F>
E thrown(F&& operation) {
    try {
        operation();
    } catch (const E& error) {
        return error;
    }
    ADD_FAILURE() << "nothing thrown";
    throw std::logic_error("nothing thrown");
}

class Identity : public ::testing::Test {
  protected:
    std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
    // The fixed clock makes enrolledAt equal to kNow.
    HostIdentity identity{store, [] { return kNow; }};

    EnrolmentRecord enrolPrepared(std::optional<std::string> tenantName = "Entreprise") {
        const auto prepared = identity.prepareEnrolment("123456", kSession, false, "Mac de Zoé");
        return identity.completeEnrolment(prepared, kHostID, "tenant-1", tenantName);
    }
};

TEST_F(Identity, PrepareStoresNothingAndCompleteStoresKeyThenRecord) {
    const PreparedEnrolment prepared =
        identity.prepareEnrolment("123456", kSession, true, "  Mac de Zoé\n");
    EXPECT_EQ(prepared.name, "Mac de Zoé");
    EXPECT_TRUE(prepared.forceAllowed);
    EXPECT_EQ(prepared.sessionID, kSession);
    // Nothing is written yet: the new private key travels only inside PreparedEnrolment as
    // privateKeyRaw until completion.
    EXPECT_EQ(store->writes(), 0);
    EXPECT_EQ(identity.state(), EnrolmentState::notEnrolled());

    const EnrolmentRecord record =
        identity.completeEnrolment(prepared, kHostID, "tenant-1", "Entreprise", std::nullopt);
    EXPECT_EQ(record.hostID, kHostID);
    EXPECT_EQ(record.tenantID, "tenant-1");
    EXPECT_EQ(record.tenantName, "Entreprise");
    EXPECT_EQ(record.hostName, "Mac de Zoé");
    EXPECT_EQ(record.enrolledAt, kNow);
    EXPECT_TRUE(record.forceAllowed);
    EXPECT_EQ(record.pubkey, prepared.identity);

    // Exactly two writes: the raw signing key under Account::signingKey and the record.
    EXPECT_EQ(store->writes(), 2);
    EXPECT_EQ(store->read(HostIdentity::Account::signingKey),
              Bytes(prepared.privateKeyRaw.array().begin(), prepared.privateKeyRaw.array().end()));
    EXPECT_EQ(identity.state(), EnrolmentState::enrolled(record));

    // The stored key is the one that signed the proof.
    const HostAttestation a = identity.attest(sessionKey(), fixedNonce(), Date::fromUnix(kTs));
    EXPECT_EQ(a.identity, prepared.identity);
}

TEST_F(Identity, CompleteMayOverrideForceAllowed) {
    const auto prepared = identity.prepareEnrolment("123456", kSession, true, "Mac");
    const auto record =
        identity.completeEnrolment(prepared, kHostID, std::nullopt, std::nullopt, false);
    EXPECT_FALSE(record.forceAllowed);
    EXPECT_EQ(record.tenantNameForDisplay(), "(entreprise non communiquée)");
}

TEST_F(Identity, AlreadyEnrolledIsRefusedWithTheTenantForDisplay) {
    // Enrols without a tenant name, so the refusal carries the placeholder text.
    enrolPrepared(std::nullopt);
    const auto prepareError = thrown<HostIdentityError>(
        [&] { identity.prepareEnrolment("123456", kSession, false, "Autre"); });
    EXPECT_EQ(prepareError, HostIdentityError::alreadyEnrolled("(entreprise non communiquée)"));
    EXPECT_EQ(prepareError.description(),
              "ce poste est déjà rattaché à « (entreprise non communiquée) » : désenrôlez-le "
              "d'abord");

    // A proof prepared by a different, unenrolled identity is still refused: completion re-checks
    // enrolment itself.
    HostIdentity other(std::make_shared<InMemorySecretStore>());
    const auto prepared = other.prepareEnrolment("123456", kSession, false, "Autre");
    EXPECT_EQ(thrown<HostIdentityError>([&] {
                  identity.completeEnrolment(prepared, kHostID, std::nullopt, std::nullopt);
              }),
              HostIdentityError::alreadyEnrolled("(entreprise non communiquée)"));
    EXPECT_THROW(identity.enrol(kHostID, std::nullopt, std::nullopt, "x", false),
                 HostIdentityError);
}

TEST_F(Identity, CompleteChecksRequiredFieldsInOrder) {
    const auto prepared = identity.prepareEnrolment("123456", kSession, false, "Mac");
    struct Case {
        std::string hostID;
        std::optional<std::string> tenantID;
        std::optional<std::string> tenantName;
        const char* field;  // nullptr: accepted
    };
    // host_id is checked first even when both tenant fields are also blank. A blank tenant_id is
    // rejected, but a missing one is skipped. tenant_name comes last.
    const Case cases[] = {
        {"   ", "", "", "host_id"},
        {"\n\t", std::nullopt, std::nullopt, "host_id"},
        {kHostID, " ", "", "tenant_id"},
        {kHostID, std::nullopt, " \n", "tenant_name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const auto error = thrown<HostIdentityError>(
            [&] { identity.completeEnrolment(prepared, c.hostID, c.tenantID, c.tenantName); });
        EXPECT_EQ(error, HostIdentityError::emptyField(c.field));
        EXPECT_EQ(error.description(), std::string("champ obligatoire vide : ") + c.field);
    }
    // None of the refused completions wrote anything.
    EXPECT_EQ(store->writes(), 0);
    // Without a tenant name there is no tenant name check.
    EXPECT_NO_THROW(identity.completeEnrolment(prepared, kHostID, "t", std::nullopt));
}

TEST_F(Identity, PrepareChecksNameSessionAndLength) {
    // The em space counts as whitespace, so the name trims to empty.
    EXPECT_EQ(thrown<HostIdentityError>(
                  [&] { identity.prepareEnrolment("123456", kSession, false, " \u2003\n"); }),
              HostIdentityError::emptyField("host_name"));
    // A session id that is not a UUID raises HostError, not HostIdentityError.
    EXPECT_EQ(
        thrown<HostError>([&] { identity.prepareEnrolment("123456", "not-a-uuid", false, "Mac"); }),
        HostError::malformed("session_id"));
    // The largest accepted name is 65535 bytes; 65536 is refused with its length.
    EXPECT_EQ(thrown<HostError>([&] {
                  identity.prepareEnrolment("123456", kSession, false, std::string(65536, 'a'));
              }),
              HostError::nameTooLong(65536));
    EXPECT_NO_THROW(identity.prepareEnrolment("123456", kSession, false, std::string(65535, 'a')));
    EXPECT_EQ(store->writes(), 0);
}

TEST(IdentityStoreFailures, ARecordThatCannotBeStoredTakesItsKeyAway) {
    const auto failure = SecretStoreError::keychain(5, "SecItemAdd");
    // Whichever of the two writes fails, the store is left with no accounts and the identity stays
    // not enrolled. Direct enrol behaves the same.
    for (int failingWrite : {1, 2}) {
        SCOPED_TRACE(failingWrite);
        auto store = std::make_shared<FlakySecretStore>(failingWrite, failure);
        HostIdentity identity(store);
        const auto prepared = identity.prepareEnrolment("123456", kSession, false, "Mac");
        EXPECT_EQ(thrown<SecretStoreError>(
                      [&] { identity.completeEnrolment(prepared, kHostID, "t", "T"); }),
                  failure);
        EXPECT_EQ(store->inner.accounts(), std::set<std::string>{});
        EXPECT_EQ(identity.state(), EnrolmentState::notEnrolled());

        auto direct = std::make_shared<FlakySecretStore>(failingWrite, failure);
        HostIdentity directIdentity(direct);
        EXPECT_THROW(directIdentity.enrol(kHostID, "t", "T", "Mac", false), SecretStoreError);
        EXPECT_EQ(direct->inner.accounts(), std::set<std::string>{});
    }
}

TEST(IdentityStoreFailures, UnavailableKeychainRefusesWithItsReason) {
    const auto refusal = SecretStoreError::refusedToDegrade("motif");
    // With a store that refuses every operation, state() still answers notEnrolled. Writes and
    // removes rethrow the store's refusal, and attest reports notEnrolled.
    HostIdentity identity(std::make_shared<FailingSecretStore>(refusal));
    EXPECT_EQ(identity.state(), EnrolmentState::notEnrolled());
    const auto prepared = identity.prepareEnrolment("123456", kSession, false, "Mac");
    EXPECT_EQ(
        thrown<SecretStoreError>([&] { identity.completeEnrolment(prepared, kHostID, "t", "T"); }),
        refusal);
    EXPECT_EQ(thrown<SecretStoreError>([&] { identity.setForceAllowed(true); }), refusal);
    EXPECT_EQ(thrown<SecretStoreError>([&] { identity.unenrol(); }), refusal);
    EXPECT_EQ(thrown<HostAuthError>([&] { identity.attest(sessionKey()); }),
              HostAuthError::notEnrolled());
}

TEST_F(Identity, HalfAnEnrolmentIsNoEnrolment) {
    struct Case {
        const char* name;
        void (*spoil)(InMemorySecretStore&);
    };
    const Case cases[] = {
        {"record without key",
         [](InMemorySecretStore& s) { s.remove(HostIdentity::Account::signingKey); }},
        {"key without record",
         [](InMemorySecretStore& s) { s.remove(HostIdentity::Account::enrolment); }},
        {"record not JSON",
         [](InMemorySecretStore& s) {
             s.write(toBytes("{not json"), HostIdentity::Account::enrolment);
         }},
        {"record missing a key",
         [](InMemorySecretStore& s) {
             s.write(toBytes(R"({"host_id":"x","host_name":"y"})"),
                     HostIdentity::Account::enrolment);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh store and identity. The fixture's identity keeps the store it was
        // built with.
        store = std::make_shared<InMemorySecretStore>();
        HostIdentity fresh(store);
        fresh.enrol(kHostID, "t", "T", "Mac", false);
        c.spoil(*store);
        // Missing, unparsable or incomplete items all read as not enrolled, and both
        // setForceAllowed and attest refuse.
        EXPECT_EQ(fresh.state(), EnrolmentState::notEnrolled());
        EXPECT_EQ(thrown<HostIdentityError>([&] { fresh.setForceAllowed(true); }),
                  HostIdentityError::notEnrolled());
        EXPECT_EQ(thrown<HostAuthError>([&] { fresh.attest(sessionKey()); }),
                  HostAuthError::notEnrolled());
    }
    // An empty key item reads as not enrolled too, and an unusable key cannot attest.
    store = std::make_shared<InMemorySecretStore>();
    HostIdentity fresh(store);
    fresh.enrol(kHostID, "t", "T", "Mac", false);
    // An empty key reads as not enrolled. A 5-byte key is not a valid Ed25519 seed, so attest
    // refuses with notEnrolled.
    store->write(Bytes{}, HostIdentity::Account::signingKey);
    EXPECT_EQ(fresh.state(), EnrolmentState::notEnrolled());
    store->write(Bytes(5, 1), HostIdentity::Account::signingKey);
    EXPECT_EQ(thrown<HostAuthError>([&] { fresh.attest(sessionKey()); }),
              HostAuthError::notEnrolled());
}

TEST_F(Identity, SetForceAllowedRewritesOnlyTheRecord) {
    const auto record = enrolPrepared();
    // The key bytes are captured before the update to prove they are not rewritten.
    const Bytes key = *store->read(HostIdentity::Account::signingKey);
    const auto updated = identity.setForceAllowed(true);
    EXPECT_TRUE(updated.forceAllowed);
    EXPECT_EQ(updated.hostID, record.hostID);
    // The update keeps hostID and enrolledAt and changes only forceAllowed.
    EXPECT_EQ(updated.enrolledAt, record.enrolledAt);
    EXPECT_EQ(identity.state(), EnrolmentState::enrolled(updated));
    EXPECT_EQ(store->read(HostIdentity::Account::signingKey), key);
    EXPECT_TRUE(identity.attest(sessionKey()).forceAllowed);
}

TEST_F(Identity, UnenrolRemovesBoth) {
    enrolPrepared();
    identity.unenrol();
    EXPECT_EQ(store->accounts(), std::set<std::string>{});
    EXPECT_EQ(identity.state(), EnrolmentState::notEnrolled());
    // Unenrolling when nothing is stored does not throw.
    EXPECT_NO_THROW(identity.unenrol());
    // And a new enrolment is possible again.
    EXPECT_NO_THROW(enrolPrepared());
}

TEST_F(Identity, AttestFailsCleanlyOnAnUnreadableHostIDOrSessionKey) {
    // enrol accepts a host id that is not a UUID. attest then fails, because the id cannot become
    // UUID bytes.
    identity.enrol("poste-42", "t", "T", "Mac", false);
    const auto error = thrown<HostAuthError>([&] { identity.attest(sessionKey()); });
    EXPECT_EQ(error, HostAuthError::malformed("identifiant de poste illisible : poste-42"));
    EXPECT_EQ(error.description(),
              "attestation impossible à construire : identifiant de poste illisible : poste-42");

    identity.unenrol();
    identity.enrol(kHostID, "t", "T", "Mac", false);
    // A 31-byte session key and a 15-byte nonce are each reported by field name.
    EXPECT_EQ(
        thrown<HostAuthError>([&] { identity.attest(Bytes(31)); }),
        HostAuthError::malformed("champ « session_pubkey » illisible dans l'attestation du poste"));
    EXPECT_EQ(thrown<HostAuthError>([&] { identity.attest(sessionKey(), Bytes(15)); }).detail(),
              "champ « nonce » illisible dans l'attestation du poste");
    EXPECT_EQ(HostAuthError::notEnrolled().description(),
              "poste non enrôlé : aucune identité à prouver");
    EXPECT_EQ(HostIdentityError::notEnrolled().description(),
              "ce poste n'est rattaché à aucun tenant");
}

TEST_F(Identity, DirectEnrolmentTrimsAndChecks) {
    EXPECT_EQ(thrown<HostIdentityError>(
                  [&] { identity.enrol(kHostID, std::nullopt, std::nullopt, "  ", false); }),
              HostIdentityError::emptyField("host_name"));
    EXPECT_EQ(thrown<HostError>([&] {
                  identity.enrol(kHostID, std::nullopt, std::nullopt, std::string(65536, 'a'),
                                 false);
              }),
              HostError::nameTooLong(65536));
    EXPECT_EQ(store->writes(), 0);
    // Direct enrolment trims and checks the name like prepareEnrolment, and its pubkey is 43
    // base64url characters (32 bytes).
    const auto record = identity.enrol(kHostID, std::nullopt, std::nullopt, " Mac ", true);
    EXPECT_EQ(record.hostName, "Mac");
    EXPECT_EQ(record.pubkey.size(), 43u);
}

// Slow writes, as a real keychain's, leave room for a second completion to slip in.
class SlowSecretStore final : public SecretStore {
  public:
    std::optional<Bytes> read(const std::string& account) override { return inner.read(account); }
    void write(ByteView data, const std::string& account) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        inner.write(data, account);
    }
    void remove(const std::string& account) override { inner.remove(account); }
    std::set<std::string> accounts() override { return inner.accounts(); }
    InMemorySecretStore inner;
};

TEST(IdentityConcurrency, ConcurrentCompletionsEnrolOnce) {
    constexpr int kThreads = 4;
    auto slow = std::make_shared<SlowSecretStore>();
    HostIdentity identity(slow);
    std::vector<PreparedEnrolment> prepared;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread gets its own prepared key, so a loser that wrote its key would be
        // detectable.
        prepared.push_back(identity.prepareEnrolment("123456", kSession, false, "Mac"));
    }
    std::atomic<int> enrolled{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value; prepared and identity are shared, and no thread modifies them.
        threads.emplace_back([&, i] {
            try {
                identity.completeEnrolment(prepared[i], kHostID, "t", "T");
                ++enrolled;
            } catch (const HostIdentityError&) {
                ++refused;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(enrolled, 1);
    EXPECT_EQ(refused, kThreads - 1);
    // Only two writes happened in total, so the refused completions wrote nothing at all.
    EXPECT_EQ(slow->inner.writes(), 2);
    // The stored key is the winner's: its public key is the one in the record.
    const auto state = identity.state();
    ASSERT_TRUE(state.isEnrolled());
    const auto key =
        Ed25519PrivateKey::fromRaw(*slow->inner.read(HostIdentity::Account::signingKey));
    ASSERT_TRUE(key.has_value());
    // The stored key's public key matches the record, so no loser's key replaced the winner's.
    EXPECT_EQ(base64url::encode(key->publicKey()), state.record()->pubkey);
}

TEST(SanitizedForDisplay, CleansNamesFromOutside) {
    struct Case {
        std::string raw;
        std::string expected;
    };
    // Names longer than 64 are cut to 64 ('a' × 100 becomes 64). Surrounding spaces are trimmed,
    // and control, format, bidirectional, zero-width, box-drawing and block characters are
    // dropped, as is the middle dot. A name left empty becomes "(nom non communiqué)".
    const Case cases[] = {
        {std::string(100, 'a'), std::string(64, 'a')},
        {" \u202E"
         "abc ",
         "abc"},
        {"\x01\x02\x1b\x7f", "(nom non communiqué)"},
        {"", "(nom non communiqué)"},
        {"Jean\u00B7Marc", "JeanMarc"},
        {"A\u2500B\u259F\u200BC\u2066", "ABC"},
        {"\u0085Zoé\u009F", "Zoé"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(HostIdentity::sanitizedForDisplay(c.raw), c.expected);
    }
    EnrolmentRecord record;
    record.hostName = "\u202EMac";
    // A blank tenant name sanitises to "(nom non communiqué)", unlike a missing one, which shows
    // "(entreprise non communiquée)".
    record.tenantName = " ";
    EXPECT_EQ(record.hostNameForDisplay(), "Mac");
    EXPECT_EQ(record.tenantNameForDisplay(), "(nom non communiqué)");
}

TEST(EnrolmentRecordJSON, KeysOrderOmissionAndReferenceDate) {
    EnrolmentRecord record;
    record.hostID = kHostID;
    record.hostName = "Mac/1";
    record.enrolledAt = Date{787654321.25};
    record.forceAllowed = true;
    record.pubkey = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
    // Keys are written in a fixed order, and tenant_id and tenant_name are omitted when absent.
    // enrolled_at holds seconds since the Date reference.
    const std::string json = std::string(asChars(ProtoJSON::encode(record)));
    EXPECT_EQ(json, std::string(R"({"host_id":")") + kHostID +
                        R"(","host_name":"Mac/1","enrolled_at":787654321.25,"force_allowed":true,)"
                        R"("pubkey":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})");
    EXPECT_EQ(ProtoJSON::decode<EnrolmentRecord>(asBytes(json)), record);

    record.tenantID = "t-1";
    record.tenantName = "Entreprise";
    const Bytes full = ProtoJSON::encode(record);
    EXPECT_NE(std::string(asChars(full))
                  .find(R"("host_id":")" + std::string(kHostID) +
                        R"(","tenant_id":"t-1","tenant_name":"Entreprise",)"),
              std::string::npos);
    EXPECT_EQ(ProtoJSON::decode<EnrolmentRecord>(full), record);

    // Written elsewhere: any key order, null tenant members, an integral date.
    const auto other = ProtoJSON::decode<EnrolmentRecord>(
        asBytes(R"({"pubkey":"k","force_allowed":false,"enrolled_at":0,"host_name":"h",)"
                R"("tenant_name":null,"tenant_id":null,"host_id":"i","extra":1})"));
    EXPECT_EQ(other.tenantID, std::nullopt);
    EXPECT_EQ(other.tenantName, std::nullopt);
    // enrolled_at 0 is the reference itself, unix 978307200.
    EXPECT_EQ(other.enrolledAt.unixSeconds(), 978307200.0);

    // A date given as a string is rejected with JSONDecodeError.
    EXPECT_THROW(ProtoJSON::decode<EnrolmentRecord>(asBytes(
                     R"({"host_id":"i","host_name":"h","enrolled_at":"2001","force_allowed":false,)"
                     R"("pubkey":"k"})")),
                 JSONDecodeError);
}

TEST(EnrolmentRecordJSON, DateRoundTripsExactly) {
    // These values need every significant digit of a double to survive encode and decode, for
    // example 1e-9 and 787654321.123456789.
    for (double seconds : {0.0, -1.5, 787654321.123456789, 1e-9, 3.0e9 + 0.1}) {
        EnrolmentRecord record;
        record.enrolledAt = Date{seconds};
        EXPECT_EQ(ProtoJSON::decode<EnrolmentRecord>(ProtoJSON::encode(record)).enrolledAt,
                  record.enrolledAt);
    }
    EXPECT_DOUBLE_EQ(Date::fromUnix(978307200.0).sinceReference, 0.0);
    const double now = Date::now().unixSeconds();
    // Checks that Date::now reports unix seconds beyond 1.7e9 rather than seconds since the
    // reference.
    EXPECT_GT(now, 1.7e9);
}

}  // namespace
}  // namespace vazodizovo

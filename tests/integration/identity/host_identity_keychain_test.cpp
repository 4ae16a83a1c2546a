// The host identity over the two real keychains: the Secret Service of scripts/test-env and the
// private file store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/identity/host_attestation_verifier.hpp"
#include "core/identity/host_identity.hpp"
#include "core/support/base64url.hpp"

namespace vazodizovo {
namespace {

namespace fs = std::filesystem;

// Fixed host id passed to completeEnrolment; the verifier below rebuilds the same id with
// HostWire::rawUUID, so the attestation has to be bound to exactly this value.
const char* kHostID = "5f0c6b7e-3a1d-4e8f-9b2a-0c1d2e3f4a5b";
const char* kSession = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";

// A random suffix keeps each run's Secret Service items apart from those of any other run on the
// same service.
std::string uniqueService(const char* what) {
    std::random_device random;
    return std::string("ovane.vaviri.test.") + what + "." + std::to_string(random());
}

// Enrols, attests, verifies the attestation as the relay would, and unenrols.
void enrolAttestUnenrol(const std::shared_ptr<SecretStore>& store) {
    HostIdentity identity(store);
    // The store must start empty, since the test later expects exactly the two accounts that
    // enrolment creates.
    ASSERT_EQ(identity.state(), EnrolmentState::notEnrolled());
    const PreparedEnrolment prepared =
        identity.prepareEnrolment("123456", kSession, false, "Mac de Zoé");
    const EnrolmentRecord record =
        identity.completeEnrolment(prepared, kHostID, "tenant-1", "Entreprise");
    EXPECT_EQ(store->accounts(), (std::set<std::string>{"host-enrolment", "host-identity-key"}));

    // A second identity over the same store, as after a relaunch, sees the same enrolment.
    HostIdentity relaunched(store);
    // The relaunched identity is built from the store alone, so the enrolment it reports must come
    // from what completeEnrolment wrote there.
    EXPECT_EQ(relaunched.state(), EnrolmentState::enrolled(record));
    relaunched.setForceAllowed(true);

    // The same 32 bytes go to attest and to verify, so a valid outcome shows the attestation is
    // tied to this session key.
    const Bytes sessionKey(32, 0x42);
    const HostAttestation attestation = relaunched.attest(sessionKey);
    EXPECT_TRUE(attestation.forceAllowed);
    const auto fields = HostAttestationFields::decode(attestation);
    // The verifier takes the public identity from prepareEnrolment, strictly decoded from
    // base64url, and the timestamp carried by the attestation itself.
    EXPECT_EQ(HostAttestationVerifier::verify(fields, *base64url::decodeStrict(prepared.identity),
                                              HostWire::rawUUID(kHostID, "id"), sessionKey,
                                              attestation.ts),
              HostAttestationVerifier::Outcome::valid);

    relaunched.unenrol();
    // The first identity, not the one that unenrolled, must now report notEnrolled, and both
    // accounts must be gone from the store.
    EXPECT_EQ(identity.state(), EnrolmentState::notEnrolled());
    EXPECT_EQ(store->accounts(), std::set<std::string>{});
}

TEST(HostIdentityKeychain, SecretService) {
    // The Secret Service is reached over the session bus, so without its address the test is
    // skipped rather than failed.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        GTEST_SKIP() << "no session bus: run inside scripts/test-env";
    }
    enrolAttestUnenrol(std::make_shared<SecretServiceStore>(uniqueService("identity")));
}

TEST(HostIdentityKeychain, FallbackFileStore) {
    std::string pattern = (fs::temp_directory_path() / "ovane-identity-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so after this call pattern names the created
    // directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The store is given a subdirectory that does not exist yet.
    const fs::path directory = fs::path(pattern) / "ovane-vaviri";
    auto store = std::make_shared<FileSecretStore>(directory);

    HostIdentity identity(store);
    identity.enrol(kHostID, std::nullopt, std::nullopt, "Mac", false);
    struct stat st {};
    ASSERT_EQ(::stat((directory / "host-identity-key").c_str(), &st), 0);
    // The key file must be readable and writable by its owner only, and hold exactly 32 bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    identity.unenrol();

    // The same store, emptied again by unenrol, then goes through the full enrol, attest and
    // unenrol cycle.
    enrolAttestUnenrol(store);
    fs::remove_all(pattern);
}

}  // namespace
}  // namespace vazodizovo

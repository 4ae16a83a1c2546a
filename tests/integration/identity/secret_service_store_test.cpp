// The Secret Service store against the gnome-keyring of scripts/test-env. Each test uses a
// service name of its own, so tests running side by side never see each other's items; the
// tests that lock the keyring or remove the bus run in a fresh environment of their own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "core/identity/keychain_policy.hpp"
#include "core/identity/keychain_store.hpp"

namespace vazodizovo {
namespace {

// The status that operations are expected to report when the keyring is locked.
constexpr std::int32_t kSecretErrorIsLocked = 2;

// Two random numbers are appended, so services created in one process or in parallel runs
// practically never collide.
std::string uniqueService(const char* what) {
    std::random_device random;
    return std::string("ovane.vaviri.test.") + what + "." + std::to_string(random()) +
           std::to_string(random());
}

bool secretServiceAvailable() {
    return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

// A macro rather than a function, because GTEST_SKIP only ends the test when it runs in the test
// body itself.
#define REQUIRE_SECRET_SERVICE()                                       \
    if (!secretServiceAvailable()) {                                   \
        GTEST_SKIP() << "no session bus: run inside scripts/test-env"; \
    }

// Runs one disabled test of this binary in a fresh private environment (its own bus and keyring),
// with `env` in front; true when it ran and passed.
bool passesIsolated(const std::string& test, const std::string& env = "") {
    // Sets OVANE_TEST_ENV_INNER to empty for the script, has scripts/test-env run env with the
    // extra assignments, then re-runs this very binary through /proc/<pid>/exe, filtered to one
    // test with disabled tests allowed; stderr is merged so a failure shows everything.
    const std::string command = "OVANE_TEST_ENV_INNER= " OVANE_SOURCE_DIR "/scripts/test-env env " +
                                env + " /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_also_run_disabled_tests --gtest_filter=" + test +
                                " 2>&1";
    // pclose is the deleter, so the pipe is closed even if reading throws.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        return false;
    }
    std::string output;
    char buffer[4096];
    // Reads until fread returns 0 at the end of the child's output.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
        output.append(buffer, n);
    }
    // release hands the FILE back so pclose runs exactly once, here, and its exit status can be
    // inspected.
    const int status = ::pclose(pipe.release());
    // Both checks are needed: a filter that matches no test still exits with 0 but never prints
    // the one-test summary.
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        output.find("[  PASSED  ] 1 test.") != std::string::npos;
    if (!passed) {
        ADD_FAILURE() << output;
    }
    return passed;
}

TEST(SecretServiceStore, RoundTripReplaceDeleteAndAccounts) {
    REQUIRE_SECRET_SERVICE();
    SecretServiceStore store(uniqueService("roundtrip"));
    // A fresh service has no accounts, a missing account reads as nullopt, and removing it is not
    // an error.
    EXPECT_EQ(store.accounts(), std::set<std::string>{});
    EXPECT_EQ(store.read("host-identity-key"), std::nullopt);
    EXPECT_NO_THROW(store.remove("host-identity-key"));

    // A NUL in the middle would cut the value short if it were stored as a C string, so the exact
    // seven bytes must come back.
    const Bytes key = {0x00, 0xff, 0x10, 0x00, 0x80, 0x7f, 0x00};  // zeros and high bytes
    store.write(key, "host-identity-key");
    store.write(toBytes("{\"a\":1}"), "host-enrolment");
    EXPECT_EQ(store.read("host-identity-key"), key);
    EXPECT_EQ(store.accounts(), (std::set<std::string>{"host-enrolment", "host-identity-key"}));

    store.write(toBytes("second"), "host-enrolment");
    EXPECT_EQ(store.read("host-enrolment"), toBytes("second"));
    EXPECT_EQ(store.accounts().size(), 2u) << "a rewrite replaces the item";

    store.remove("host-identity-key");
    EXPECT_EQ(store.read("host-identity-key"), std::nullopt);
    EXPECT_EQ(store.accounts(), std::set<std::string>{"host-enrolment"});
    store.remove("host-enrolment");
    EXPECT_EQ(store.accounts(), std::set<std::string>{});
}

TEST(SecretServiceStore, ServicesAreSeparateAndEmptyValuesSurvive) {
    REQUIRE_SECRET_SERVICE();
    SecretServiceStore first(uniqueService("first"));
    SecretServiceStore second(uniqueService("second"));
    first.write(toBytes("1"), "same-account");
    // The two stores share an account name, and the empty value must read back as an empty Bytes,
    // not as nullopt.
    second.write(Bytes{}, "same-account");
    EXPECT_EQ(first.read("same-account"), toBytes("1"));
    EXPECT_EQ(second.read("same-account"), Bytes{});
    second.remove("same-account");
    // Removing the account from the second service leaves the first service's item untouched.
    EXPECT_EQ(first.read("same-account"), toBytes("1"));
    first.remove("same-account");
}

TEST(SecretServiceStore, KeychainStoreOfDataProtectionKindUsesTheSecretService) {
    REQUIRE_SECRET_SERVICE();
    const std::string service = uniqueService("kind");
    KeychainSecretStore store(service, KeychainKind::dataProtection);
    store.write(toBytes("k"), "host-identity-key");
    // The value written through the keychain store is read through a separate SecretServiceStore
    // with the same service name.
    EXPECT_EQ(SecretServiceStore(service).read("host-identity-key"), toBytes("k"));
    store.remove("host-identity-key");
}

TEST(KeychainProbe, SucceedsAndLeavesNothingBehind) {
    REQUIRE_SECRET_SERVICE();
    const std::string service = uniqueService("probe");
    // The probe runs twice on one service and must succeed both times, leaving no account behind.
    EXPECT_EQ(KeychainProbe::run(service), 0);
    EXPECT_EQ(KeychainProbe::run(service), 0);
    EXPECT_EQ(SecretServiceStore(service).accounts(), std::set<std::string>{});
}

TEST(HostKeychain, SharedInstanceIsNominalOnAWorkingSecretService) {
    REQUIRE_SECRET_SERVICE();
    const HostKeychain& keychain = HostKeychain::shared();
    // shared returns the same object on every call.
    EXPECT_EQ(&keychain, &HostKeychain::shared());
    EXPECT_EQ(keychain.capability().probeStatus, 0);
    EXPECT_EQ(keychain.mode(), KeychainMode::dataProtection());
    // The shared instance's probe, run on kKeychainProbeService, must leave no item there.
    EXPECT_EQ(SecretServiceStore(kKeychainProbeService).accounts(), std::set<std::string>{});
}

TEST(SecretServiceStore, LockedKeyringFailsWithoutPrompt) {
    REQUIRE_SECRET_SERVICE();
    // The DISABLED_ prefix keeps the normal run from executing the isolated test; passesIsolated
    // runs it with disabled tests allowed.
    EXPECT_TRUE(passesIsolated("SecretServiceStoreIsolated.DISABLED_LockedKeyring"));
}

TEST(SecretServiceStore, MissingServiceFailsAndTheProbeSaysSo) {
    REQUIRE_SECRET_SERVICE();
    // The bus address names a socket path that does not exist, so every connection attempt fails.
    EXPECT_TRUE(passesIsolated("SecretServiceStoreIsolated.DISABLED_NoBus",
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/ovane-bus"));
}

// Run by LockedKeyringFailsWithoutPrompt in an environment of its own.
TEST(SecretServiceStoreIsolated, DISABLED_LockedKeyring) {
    const std::string service = uniqueService("locked");
    // The second argument gives each call a 20-second deadline.
    SecretServiceStore store(service, std::chrono::seconds(20));
    store.write(toBytes("before"), "host-enrolment");
    // Locks the login collection with the Secret Service's Lock method over gdbus; the item
    // written just before already sits in it.
    ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path "
                          "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                          "\"['/org/freedesktop/secrets/collection/login']\" > /dev/null"),
              0);
    // A prompt would keep the call waiting until its deadline, and end as a cancellation: the
    // locked status shows that none was asked for.
    for (auto operation : {+[](SecretServiceStore& s) { s.read("host-enrolment"); },
                           +[](SecretServiceStore& s) { s.write(toBytes("after"), "other"); }}) {
        try {
            operation(store);
            ADD_FAILURE() << "a locked keyring answered";
        } catch (const SecretStoreError& error) {
            EXPECT_EQ(error.kind(), SecretStoreError::Case::keychain);
            // On a mismatch the error's description is printed, to show what failed.
            EXPECT_EQ(error.status(), kSecretErrorIsLocked) << error.description();
        }
    }
    // A probe on a service of its own must fail too, with the locked-keyring message as its
    // failure.
    const auto probe = KeychainProbe::probe(service + ".probe", std::chrono::seconds(20));
    EXPECT_NE(probe.status, 0);
    EXPECT_EQ(probe.failure, "le trousseau par défaut du Service de secrets est verrouillé");
}

// Run by MissingServiceFailsAndTheProbeSaysSo with a bus address that leads nowhere.
TEST(SecretServiceStoreIsolated, DISABLED_NoBus) {
    SecretServiceStore store(uniqueService("nobus"), std::chrono::seconds(20));
    try {
        store.read("host-enrolment");
        ADD_FAILURE() << "read without a bus";
    } catch (const SecretStoreError& error) {
        EXPECT_EQ(error.kind(), SecretStoreError::Case::keychain);
        // detail names the library call that failed.
        EXPECT_EQ(error.detail(), "secret_service_get_sync");
        EXPECT_NE(error.status(), 0);
    }
    // Only the start of the failure message is checked; anything after it is not compared.
    const auto probe = KeychainProbe::probe(kKeychainProbeService);
    EXPECT_NE(probe.status, 0);
    EXPECT_TRUE(
        probe.failure.starts_with("aucun Service de secrets ne répond sur le bus de la "
                                  "session"))
        << probe.failure;
    // A capability with only the probe status and failure filled in, and the first three fields
    // left default, must lead the policy to the fallback mode with the probe failure as its
    // reason.
    const KeychainMode mode =
        KeychainPolicy::decide(KeychainCapability{{}, {}, {}, probe.status, probe.failure});
    EXPECT_TRUE(mode.isFallback());
    EXPECT_EQ(mode.reason(), probe.failure);
}

}  // namespace
}  // namespace vazodizovo

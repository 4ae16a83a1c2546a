/*
 * Checks the texts and equality of SecretStoreError and how the two test stores behave.
 * InMemorySecretStore keeps entries in memory and counts writes. FailingSecretStore throws the one
 * error it was given from every call.
 */
#include "core/identity/secret_store.hpp"

#include <gtest/gtest.h>

#include "core/support/platform_words.hpp"

namespace vazodizovo {
namespace {

TEST(SecretStoreError, Texts) {
    // A Mac's keychain answers an OSStatus; libsecret and the file store answer codes.
    EXPECT_EQ(SecretStoreError::keychain(-25300, "SecItemAdd").description(),
              PlatformWords::kBuild == PlatformWords::Platform::macOS
                  ? "trousseau : SecItemAdd a rendu OSStatus -25300"
                  : "trousseau : SecItemAdd a rendu le code -25300");
    EXPECT_EQ(SecretStoreError::corrupted("host-enrolment").description(),
              "entrée « host-enrolment » illisible");
    EXPECT_EQ(SecretStoreError::refusedToDegrade("motif").description(),
              "trousseau indisponible, et le repli est refusé sur une construction signée : "
              "motif");
    // Errors compare by kind and by every field: status 2 and 3 differ, and so does the same text
    // under two kinds.
    EXPECT_EQ(SecretStoreError::keychain(2, "a"), SecretStoreError::keychain(2, "a"));
    EXPECT_FALSE(SecretStoreError::keychain(2, "a") == SecretStoreError::keychain(3, "a"));
    EXPECT_FALSE(SecretStoreError::corrupted("a") == SecretStoreError::refusedToDegrade("a"));
}

TEST(InMemorySecretStore, ReadWriteDeleteAndCountWrites) {
    // Entries passed to the constructor can be read at once and do not count as writes.
    InMemorySecretStore store({{"seeded", toBytes("s")}});
    EXPECT_EQ(store.writes(), 0);
    EXPECT_EQ(store.read("seeded"), toBytes("s"));
    EXPECT_EQ(store.read("absent"), std::nullopt);
    EXPECT_NO_THROW(store.remove("absent"));

    store.write(toBytes("one"), "a");
    store.write(toBytes("two"), "a");
    // An empty value is stored and read back as empty bytes, which is distinct from the nullopt of
    // an absent entry.
    store.write(Bytes{}, "b");
    EXPECT_EQ(store.writes(), 3);
    // A second write to the same account replaces the first, but the counter still counts both.
    EXPECT_EQ(store.read("a"), toBytes("two"));
    EXPECT_EQ(store.read("b"), Bytes{});
    // accounts() returns a sorted set of names that includes the seeded ones.
    EXPECT_EQ(store.accounts(), (std::set<std::string>{"a", "b", "seeded"}));

    store.remove("a");
    EXPECT_EQ(store.read("a"), std::nullopt);
    EXPECT_EQ(store.accounts(), (std::set<std::string>{"b", "seeded"}));
}

TEST(FailingSecretStore, EveryOperationThrowsItsError) {
    const auto error = SecretStoreError::keychain(7, "SecItemDelete");
    FailingSecretStore store(error);
    auto expectError = [&](auto&& operation) {
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const SecretStoreError& thrown) {
            EXPECT_EQ(thrown, error);
        }
    };
    expectError([&] { store.read("a"); });
    expectError([&] { store.write(toBytes("x"), "a"); });
    expectError([&] { store.remove("a"); });
    expectError([&] { store.accounts(); });
}

}  // namespace
}  // namespace vazodizovo

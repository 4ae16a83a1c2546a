/*
 * Tests how KeychainPolicy::decide turns a keychain probe into one of three modes, the texts each
 * mode gives on a Mac and on Linux, and how HostKeychain builds its store and logs from that mode.
 * A probe status of zero gives the data-protection mode in every case shown. Otherwise a team or
 * distribution identity, and on a Mac a declared access group, makes the mode unavailable. Only
 * when none of these is present does the policy fall back. The reason texts are checked whole
 * because they go straight into log lines and error descriptions.
 */
#include "core/identity/keychain_policy.hpp"

#include <gtest/gtest.h>

#include "vazodizovo/build_config.hpp"

namespace vazodizovo {
namespace {

// The texts as a Mac build has them; a Linux build's own are checked below.
constexpr auto kMac = PlatformWords::Platform::macOS;
constexpr auto kLinux = PlatformWords::Platform::linuxX11;

// Every failing Mac case starts with this reason and adds a clause after it.
const std::string kBase =
    "SecItemAdd sur le trousseau à protection de données a rendu OSStatus -34018";

struct PolicyCase {
    const char* name;
    KeychainCapability capability;
    KeychainMode expected;
};

TEST(KeychainPolicy, DecidesFromProbeTeamAndAccessGroups) {
    const std::string fallbackReason =
        "aucun groupe d'accès au trousseau n'est disponible — ni « keychain-access-groups » dans "
        "les droits, ni « application-identifier » hérité d'un profil de provisionnement ; " +
        kBase;
    // Capabilities read {access groups, application identifier, team identifier, probe status}.
    // Precedence is status 0, then a non-empty team, then any group or non-empty application
    // identifier, then fallback. Groups are listed comma-separated, with application-identifier=…
    // after them.
    const PolicyCase cases[] = {
        {"probe success wins over everything",
         {{"g1"}, "app", "TEAM", 0},
         KeychainMode::dataProtection()},
        {"probe success, bare build",
         {{}, std::nullopt, std::nullopt, 0},
         KeychainMode::dataProtection()},
        {"team signed",
         {{}, std::nullopt, "ABCDE12345", -34018},
         KeychainMode::unavailable(kBase +
                                   ", alors que ce binaire est signé par l'équipe « ABCDE12345 »")},
        {"team wins over groups",
         {{"g1"}, "app", "T", -34018},
         KeychainMode::unavailable(kBase + ", alors que ce binaire est signé par l'équipe « T »")},
        {"groups and application identifier",
         {{"g1", "g2"}, "app", std::nullopt, -34018},
         KeychainMode::unavailable(kBase +
                                   ", alors qu'un groupe d'accès est pourtant déclaré (g1, g2, "
                                   "application-identifier=app)")},
        {"application identifier alone",
         {{}, "app", "", -34018},
         KeychainMode::unavailable(kBase + ", alors qu'un groupe d'accès est pourtant déclaré "
                                           "(application-identifier=app)")},
        {"nothing at all",
         {{}, std::nullopt, std::nullopt, -34018},
         KeychainMode::fallback(fallbackReason)},
        {"empty team and empty application identifier count as none",
         {{}, "", "", -34018},
         KeychainMode::fallback(fallbackReason)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Mac platform is passed explicitly so the expected texts do not depend on the build
        // running the test.
        const KeychainMode mode = KeychainPolicy::decide(c.capability, kMac);
        EXPECT_EQ(mode, c.expected) << mode.reason();
    }
}

TEST(KeychainPolicy, ReasonCarriesStatusInDecimal) {
    // Status 2 comes out in decimal as "2", with no hex or symbolic name.
    const auto mode = KeychainPolicy::decide({{}, std::nullopt, "T", 2}, kMac);
    EXPECT_EQ(mode.reason(),
              "SecItemAdd sur le trousseau à protection de données a rendu OSStatus 2, alors que "
              "ce binaire est signé par l'équipe « T »");
}

TEST(KeychainMode, SummaryKindAndWarningLines) {
    const auto nominal = KeychainMode::dataProtection();
    EXPECT_EQ(nominal.summary(kMac), "Trousseau : protection de données (nominal).");
    // The nominal mode has no warning lines, so HostKeychain logs nothing for it.
    EXPECT_TRUE(nominal.warningLines(kMac).empty());
    EXPECT_EQ(nominal.keychainKind(), KeychainKind::dataProtection);
    EXPECT_FALSE(nominal.isFallback());
    EXPECT_FALSE(nominal.isUnavailable());

    const auto fallback = KeychainMode::fallback("raison A");
    EXPECT_EQ(fallback.summary(kMac), "Trousseau : session classique — MODE DE REPLI.");
    EXPECT_EQ(fallback.keychainKind(), KeychainKind::legacySession);
    EXPECT_TRUE(fallback.isFallback());
    // The reason given to fallback reappears after "Motif : " as the second of four lines.
    const std::vector<std::string> fallbackLines = {
        "REPLI DE TROUSSEAU — l'identité de ce poste est rangée dans le trousseau de session "
        "classique.",
        "Motif : raison A",
        "Conséquence : la classe d'accessibilité « WhenUnlockedThisDeviceOnly » n'est PAS "
        "appliquée, et l'accès à la clé est gardé par une liste attachée à la signature de ce "
        "binaire.",
        "À corriger en signant l'application avec un profil qui porte un groupe d'accès au "
        "trousseau (docs/IDENTITE.md).",
    };
    EXPECT_EQ(fallback.warningLines(kMac), fallbackLines);

    const auto unavailable = KeychainMode::unavailable("raison B");
    EXPECT_EQ(unavailable.summary(kMac),
              "Trousseau : AUCUN — ce poste ne peut pas ranger son identité.");
    // An unavailable mode has no keychain kind, so no keychain store can be built for it.
    EXPECT_EQ(unavailable.keychainKind(), std::nullopt);
    EXPECT_TRUE(unavailable.isUnavailable());
    const std::vector<std::string> unavailableLines = {
        "TROUSSEAU INDISPONIBLE — ce poste ne peut RIEN ranger, et il ne dégradera pas.",
        "Motif : raison B",
        "Ce binaire est signé pour être distribué : le trousseau à protection de données DOIT "
        "fonctionner. Le repli est refusé ici, c'est une configuration de signature à corriger.",
    };
    EXPECT_EQ(unavailable.warningLines(kMac), unavailableLines);
}

// On Linux the notice says what happened to the Secret Service, where the file store is and
// how to leave it; nothing of signatures, profiles or a Mac's accessibility classes.
TEST(KeychainMode, LinuxWordsSayWhatReallyHappened) {
    const std::string locked = "le trousseau par défaut du Service de secrets est verrouillé";
    struct Case {
        const char* name;
        KeychainCapability capability;
        KeychainMode expected;
    };
    // On Linux the fifth capability field carries the probe's own words, which become the reason
    // unchanged; without them the reason names the failing code, here 7. A team still forbids the
    // fallback, worded as a distribution identity.
    const Case cases[] = {
        {"locked", {{}, std::nullopt, std::nullopt, 2, locked}, KeychainMode::fallback(locked)},
        {"no words from the probe",
         {{}, std::nullopt, std::nullopt, 7},
         KeychainMode::fallback("le Service de secrets a refusé l'écriture d'essai (code 7)")},
        {"distribution identity",
         {{}, std::nullopt, "TEAM", 2, locked},
         KeychainMode::unavailable(locked + ", alors que cette construction porte l'identité de "
                                            "distribution « TEAM »")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeychainPolicy::decide(c.capability, kLinux), c.expected);
    }

    // storedAt attaches the file path that the first Linux fallback line quotes.
    const auto fallback = KeychainMode::fallback(locked).storedAt("/home/lea/.local/share/x");
    EXPECT_EQ(fallback.summary(kLinux), "Trousseau : fichier privé — MODE DE REPLI.");
    const auto lines = fallback.warningLines(kLinux);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "REPLI DE TROUSSEAU — l'identité de ce poste est rangée dans un fichier privé "
              "(droits 0600) : /home/lea/.local/share/x.");
    EXPECT_EQ(lines[1], "Motif : " + locked);
    EXPECT_TRUE(lines[3].starts_with("Pour quitter ce repli : démarrez un Service de secrets"));
    const auto unavailable = KeychainPolicy::decide({{}, std::nullopt, "TEAM", 2, locked}, kLinux);
    // The Linux lines of both modes are scanned for every Mac-only term.
    for (const auto& mode : {fallback, unavailable}) {
        for (const auto& line : mode.warningLines(kLinux)) {
            for (const char* word : {"SecItem", "OSStatus", "provisionnement",
                                     "WhenUnlockedThisDeviceOnly", "IDENTITE.md", "signature"}) {
                EXPECT_EQ(line.find(word), std::string::npos) << word << " in: " << line;
            }
        }
    }
    EXPECT_EQ(KeychainMode::dataProtection().summary(kLinux),
              "Trousseau : Service de secrets de la session (nominal).");
}

TEST(KeychainKind, RawValuesAndDescriptions) {
    EXPECT_EQ(rawValue(KeychainKind::dataProtection), "dataProtection");
    EXPECT_EQ(rawValue(KeychainKind::legacySession), "legacySession");
    EXPECT_EQ(description(KeychainKind::dataProtection), "trousseau à protection de données");
    EXPECT_EQ(description(KeychainKind::legacySession), "trousseau de session classique");
}

TEST(KeychainCapability, CurrentUsesTheBuildIdentityAndNoAccessGroups) {
    // current takes the probe status from its argument and everything else from the build: no
    // groups, no application identifier, and the distribution identity as team unless it is empty.
    const auto capability = KeychainCapability::current(-5);
    EXPECT_TRUE(capability.accessGroups.empty());
    EXPECT_EQ(capability.applicationIdentifier, std::nullopt);
    EXPECT_EQ(capability.probeStatus, -5);
    const std::string identity = build::kDistributionIdentity;
    EXPECT_EQ(capability.teamIdentifier,
              identity.empty() ? std::nullopt : std::optional<std::string>(identity));
}

TEST(HostKeychain, StoreAndLogFollowTheMode) {
    struct Case {
        const char* name;
        KeychainCapability capability;
        std::optional<KeychainKind> storeKind;  // none: the refusing store
        std::size_t loggedLines;
    };
    // Probe status 5 with nothing else falls back and logs four lines; with a team it is
    // unavailable and logs three.
    const Case cases[] = {
        {"nominal", {{}, std::nullopt, std::nullopt, 0}, KeychainKind::dataProtection, 0},
        {"fallback", {{}, std::nullopt, std::nullopt, 5}, KeychainKind::legacySession, 4},
        {"unavailable", {{}, std::nullopt, "TEAM", 5}, std::nullopt, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> logged;
        // The constructor decides the mode and sends each warning line to the callback, so logged
        // is complete before any other call.
        HostKeychain keychain("ovane.vaviri.test", c.capability,
                              [&logged](const std::string& line) { logged.push_back(line); });
        EXPECT_EQ(keychain.capability(), c.capability);
        EXPECT_EQ(logged.size(), c.loggedLines);
        // What was logged must equal warningLines(), so the two cannot drift apart.
        EXPECT_EQ(logged, keychain.warningLines());
        // Only non-Mac builds keep a fallback identity in a file, and the first line must name its
        // directory.
        if (keychain.mode().isFallback() && PlatformWords::kBuild != kMac) {
            // The support lines name the file that holds the identity.
            const auto directory = FileSecretStore::defaultDirectory("ovane.vaviri.test").string();
            EXPECT_NE(logged.front().find(directory), std::string::npos) << logged.front();
        }
        if (c.storeKind) {
            // For both usable modes the store is a KeychainSecretStore bound to the service name
            // given to the constructor.
            auto* store = dynamic_cast<KeychainSecretStore*>(keychain.store().get());
            ASSERT_NE(store, nullptr);
            EXPECT_EQ(store->kind(), *c.storeKind);
            EXPECT_EQ(store->service(), "ovane.vaviri.test");
        } else {
            // The unavailable store refuses write, read and accounts with the mode's reason, so no
            // identity is saved by mistake.
            const auto expected = SecretStoreError::refusedToDegrade(keychain.mode().reason());
            try {
                keychain.store()->write(toBytes("x"), "host-enrolment");
                ADD_FAILURE() << "write went through";
            } catch (const SecretStoreError& error) {
                EXPECT_EQ(error, expected);
                // The description adds the reason from a one-argument decide, which must give the
                // same reason as the mode HostKeychain chose.
                EXPECT_EQ(error.description(),
                          "trousseau indisponible, et le repli est refusé sur une construction "
                          "signée : " +
                              KeychainPolicy::decide(c.capability).reason());
            }
            EXPECT_THROW(keychain.store()->read("host-enrolment"), SecretStoreError);
            EXPECT_THROW(keychain.store()->accounts(), SecretStoreError);
        }
    }
}

}  // namespace
}  // namespace vazodizovo

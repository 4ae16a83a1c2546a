/*
 * Turns the build's distribution identity and one probe of the data-protection keychain into a
 * KeychainMode, then gives each HostKeychain the secret store that mode calls for.
 * KeychainCapability::current gathers the team identifier, the probe status and the failure words.
 * KeychainPolicy::decide picks dataProtection, fallback or unavailable. The local decided() adds
 * the file store's directory to a fallback off macOS. storeFor maps the mode to a store, and
 * logLines sends the mode's warnings to a sink. HostKeychain's initialiser list depends on the
 * declaration order capability_, mode_, store_, because each member is built from the one before
 * it.
 */
#include "core/identity/keychain_policy.hpp"

#include "core/support/support_log.hpp"
#include "vazodizovo/build_config.hpp"

namespace vazodizovo {

// An identity configured as empty counts as none, so isTeamSigned() sees nullopt rather than an
// empty string.
std::optional<std::string> CodeSignatureFacts::teamIdentifier() {
    std::string identity = build::kDistributionIdentity;
    if (identity.empty()) {
        return std::nullopt;
    }
    return identity;
}

// accessGroups and applicationIdentifier are left empty here, so on this path hasAccessGroup() is
// false and decide() never reaches its access-group branch.
KeychainCapability KeychainCapability::current(std::int32_t probeStatus) {
    KeychainCapability capability;
    capability.teamIdentifier = CodeSignatureFacts::teamIdentifier();
    capability.probeStatus = probeStatus;
    return capability;
}

// Keeps the probe's failure words as well, which decide() prefers to the bare status off macOS.
KeychainCapability KeychainCapability::current(const KeychainProbe::Outcome& probe) {
    auto capability = current(probe.status);
    capability.probeFailure = probe.failure;
    return capability;
}

// fallback maps to legacySession, which KeychainSecretStore serves with the file store.
// unavailable has no kind, and storeFor never dereferences it in that case.
std::optional<KeychainKind> KeychainMode::keychainKind() const {
    switch (case_) {
        case Case::fallback:
            return KeychainKind::legacySession;
        case Case::dataProtection:
            return KeychainKind::dataProtection;
        case Case::unavailable:
            break;
    }
    return std::nullopt;
}

// An unavailable mode, or any value outside the three cases, falls through to the final line,
// which is the same on both platforms.
std::string KeychainMode::summary(PlatformWords::Platform platform) const {
    const bool mac = platform == PlatformWords::Platform::macOS;
    switch (case_) {
        case Case::dataProtection:
            return mac ? "Trousseau : protection de données (nominal)."
                       : "Trousseau : Service de secrets de la session (nominal).";
        case Case::fallback:
            return mac ? "Trousseau : session classique — MODE DE REPLI."
                       : "Trousseau : fichier privé — MODE DE REPLI.";
        case Case::unavailable:
            break;
    }
    return "Trousseau : AUCUN — ce poste ne peut pas ranger son identité.";
}

// dataProtection warns nothing, while fallback and unavailable each give platform-specific lines
// that quote reason_. Off macOS, the fallback's first line adds " : " and location_ only when a
// location has been set through storedAt.
std::vector<std::string> KeychainMode::warningLines(PlatformWords::Platform platform) const {
    const bool mac = platform == PlatformWords::Platform::macOS;
    switch (case_) {
        case Case::dataProtection:
            return {};
        case Case::fallback:
            if (!mac) {
                return {
                    "REPLI DE TROUSSEAU — l'identité de ce poste est rangée dans un fichier privé "
                    "(droits 0600)" +
                        (location_.empty() ? std::string() : " : " + location_) + ".",
                    "Motif : " + reason_,
                    "Conséquence : la clé n'est protégée que par les droits de votre compte sur "
                    "ce fichier ; le Service de secrets, lui, la garderait chiffrée et verrouillée "
                    "avec votre session.",
                    "Pour quitter ce repli : démarrez un Service de secrets dans votre session "
                    "(gnome-keyring, KWallet, KeePassXC…) et déverrouillez-le, puis relancez "
                    "OVANE Vozada. Un rattachement rangé dans le fichier n'est pas repris : "
                    "retirez d'abord ce poste de son entreprise, puis rattachez-le de nouveau.",
                };
            }
            return {
                "REPLI DE TROUSSEAU — l'identité de ce poste est rangée dans le trousseau de "
                "session classique.",
                "Motif : " + reason_,
                "Conséquence : la classe d'accessibilité « WhenUnlockedThisDeviceOnly » n'est PAS "
                "appliquée, et l'accès à la clé est gardé par une liste attachée à la signature "
                "de ce binaire.",
                "À corriger en signant l'application avec un profil qui porte un groupe d'accès "
                "au trousseau (docs/IDENTITE.md).",
            };
        case Case::unavailable:
            break;
    }
    if (!mac) {
        return {
            "TROUSSEAU INDISPONIBLE — ce poste ne peut RIEN ranger, et il ne dégradera pas.",
            "Motif : " + reason_,
            "Cette construction est destinée à être distribuée : le Service de secrets DOIT "
            "fonctionner, et le repli sur un fichier est refusé. Démarrez un Service de secrets "
            "dans votre session et déverrouillez-le, puis relancez OVANE Vozada.",
        };
    }
    return {
        "TROUSSEAU INDISPONIBLE — ce poste ne peut RIEN ranger, et il ne dégradera pas.",
        "Motif : " + reason_,
        "Ce binaire est signé pour être distribué : le " +
            description(KeychainKind::dataProtection) +
            " DOIT fonctionner. Le repli est refusé ici, c'est une configuration de signature à "
            "corriger.",
    };
}

// The order of the tests decides the result. A zero probe status wins whatever the signing. Off
// macOS, a team-signed build is refused the file fallback and becomes unavailable, and any other
// build falls back. On macOS, a team-signed binary or one declaring an access group is
// unavailable, and only a binary with neither falls back. Example: Linux, status -1, failure "le
// trousseau par défaut du Service de secrets est verrouillé", team "X" gives unavailable with that
// text followed by the distribution-identity clause.
KeychainMode KeychainPolicy::decide(const KeychainCapability& capability,
                                    PlatformWords::Platform platform) {
    if (capability.dataProtectionWorks()) {
        return KeychainMode::dataProtection();
    }
    if (platform != PlatformWords::Platform::macOS) {
        // What the probe of the Secret Service met, and no word of signatures or profiles.
        const std::string base = capability.probeFailure.empty()
                                     ? "le Service de secrets a refusé l'écriture d'essai (code " +
                                           std::to_string(capability.probeStatus) + ")"
                                     : capability.probeFailure;
        if (capability.isTeamSigned()) {
            return KeychainMode::unavailable(
                base + ", alors que cette construction porte l'identité de distribution « " +
                *capability.teamIdentifier + " »");
        }
        return KeychainMode::fallback(base);
    }
    const std::string base =
        "SecItemAdd sur le trousseau à protection de données a rendu "
        "OSStatus " +
        std::to_string(capability.probeStatus);
    if (capability.isTeamSigned()) {
        return KeychainMode::unavailable(base + ", alors que ce binaire est signé par l'équipe « " +
                                         *capability.teamIdentifier + " »");
    }
    // Joins the access groups and then the application identifier with ", " into the reason.
    // Example: groups {"A","B"} and identifier "C" give "A, B, application-identifier=C".
    if (capability.hasAccessGroup()) {
        std::string groups;
        auto append = [&groups](const std::string& entry) {
            if (!groups.empty()) {
                groups += ", ";
            }
            groups += entry;
        };
        for (const auto& group : capability.accessGroups) {
            append(group);
        }
        if (capability.applicationIdentifier.has_value()) {
            append("application-identifier=" + *capability.applicationIdentifier);
        }
        return KeychainMode::unavailable(
            base + ", alors qu'un groupe d'accès est pourtant déclaré (" + groups + ")");
    }
    return KeychainMode::fallback(
        "aucun groupe d'accès au trousseau n'est disponible — ni « keychain-access-groups » dans "
        "les droits, ni « application-identifier » hérité d'un profil de provisionnement ; " +
        base);
}

namespace {

// An unavailable mode gets a FailingSecretStore built from refusedToDegrade with the mode's
// reason. For the two other cases keychainKind() always has a value, so the dereference below
// cannot meet nullopt.
std::shared_ptr<SecretStore> storeFor(const std::string& service, const KeychainMode& mode) {
    if (mode.isUnavailable()) {
        return std::make_shared<FailingSecretStore>(
            SecretStoreError::refusedToDegrade(mode.reason()));
    }
    return std::make_shared<KeychainSecretStore>(service, *mode.keychainKind());
}

// Each line goes to the sink when one is set, else to the system log. dataProtection has no lines,
// so nothing is logged for it.
void logLines(const KeychainMode& mode, const HostKeychain::LogSink& log) {
    for (const auto& line : mode.warningLines()) {
        if (log) {
            log(line);
        } else {
            HostKeychain::logToSystem(line);
        }
    }
}

}  // namespace

namespace {

// The fallback's file store says where it keeps the secrets (a Mac's classic keychain has no
// place to name).
KeychainMode decided(const std::string& service, const KeychainCapability& capability) {
    auto mode = KeychainPolicy::decide(capability);
    // Only the file store has a directory to name, and the location only changes the warning text.
    // KeychainSecretStore computes the same defaultDirectory on its own when it builds the
    // backend.
    if (mode.isFallback() && PlatformWords::kBuild != PlatformWords::Platform::macOS) {
        mode = mode.storedAt(FileSecretStore::defaultDirectory(service).string());
    }
    return mode;
}

}  // namespace

// mode_ is decided from the member capability_ and not from the parameter, which has already been
// moved from by then.
HostKeychain::HostKeychain(const std::string& service, KeychainCapability capability, LogSink log)
    : capability_(std::move(capability)),
      mode_(decided(service, capability_)),
      store_(storeFor(service, mode_)) {
    logLines(mode_, log);
}

// A function-local static, so its initialisation runs once even with concurrent first callers. The
// probe and the logging of warnings therefore happen once per process, and every later call
// returns the same instance. The probe writes under its own service name, so its test item never
// shares attributes with the real secrets.
const HostKeychain& HostKeychain::shared() {
    static const HostKeychain instance(
        kKeychainService, KeychainCapability::current(KeychainProbe::probe(kKeychainProbeService)));
    return instance;
}

void HostKeychain::logToSystem(const std::string& line) {
    writeSupportLog(SupportLevel::error, "trousseau", line);
}

}  // namespace vazodizovo

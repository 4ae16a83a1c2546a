#include "core/identity/keychain_policy.hpp"

#include <syslog.h>

#include <mutex>

#include "vazodizovo/build_config.hpp"

namespace vazodizovo {

std::optional<std::string> CodeSignatureFacts::teamIdentifier() {
    std::string identity = build::kDistributionIdentity;
    if (identity.empty()) {
        return std::nullopt;
    }
    return identity;
}

KeychainCapability KeychainCapability::current(std::int32_t probeStatus) {
    KeychainCapability capability;
    capability.teamIdentifier = CodeSignatureFacts::teamIdentifier();
    capability.probeStatus = probeStatus;
    return capability;
}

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

std::string KeychainMode::summary() const {
    switch (case_) {
        case Case::dataProtection:
            return "Trousseau : protection de données (nominal).";
        case Case::fallback:
            return "Trousseau : session classique — MODE DE REPLI.";
        case Case::unavailable:
            break;
    }
    return "Trousseau : AUCUN — ce poste ne peut pas ranger son identité.";
}

std::vector<std::string> KeychainMode::warningLines() const {
    switch (case_) {
        case Case::dataProtection:
            return {};
        case Case::fallback:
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
    return {
        "TROUSSEAU INDISPONIBLE — ce poste ne peut RIEN ranger, et il ne dégradera pas.",
        "Motif : " + reason_,
        "Ce binaire est signé pour être distribué : le " +
            description(KeychainKind::dataProtection) +
            " DOIT fonctionner. Le repli est refusé ici, c'est une configuration de signature à "
            "corriger.",
    };
}

KeychainMode KeychainPolicy::decide(const KeychainCapability& capability) {
    if (capability.dataProtectionWorks()) {
        return KeychainMode::dataProtection();
    }
    const std::string base =
        "SecItemAdd sur le trousseau à protection de données a rendu "
        "OSStatus " +
        std::to_string(capability.probeStatus);
    if (capability.isTeamSigned()) {
        return KeychainMode::unavailable(base + ", alors que ce binaire est signé par l'équipe « " +
                                         *capability.teamIdentifier + " »");
    }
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

std::shared_ptr<SecretStore> storeFor(const std::string& service, const KeychainMode& mode) {
    if (mode.isUnavailable()) {
        return std::make_shared<FailingSecretStore>(
            SecretStoreError::refusedToDegrade(mode.reason()));
    }
    return std::make_shared<KeychainSecretStore>(service, *mode.keychainKind());
}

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

HostKeychain::HostKeychain(const std::string& service, KeychainCapability capability, LogSink log)
    : capability_(std::move(capability)),
      mode_(KeychainPolicy::decide(capability_)),
      store_(storeFor(service, mode_)) {
    logLines(mode_, log);
}

const HostKeychain& HostKeychain::shared() {
    static const HostKeychain instance(
        kKeychainService, KeychainCapability::current(KeychainProbe::run(kKeychainProbeService)));
    return instance;
}

void HostKeychain::logToSystem(const std::string& line) {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("ovane.vaviri", LOG_PID, LOG_USER); });
    ::syslog(LOG_ERR, "[trousseau] %s", line.c_str());
}

}  // namespace vazodizovo

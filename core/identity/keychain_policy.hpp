#pragma once
// Which keychain this process may use, decided once at launch from what the build is and
// whether the data-protection keychain answered a probe.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/identity/keychain_store.hpp"
#include "core/support/platform_words.hpp"

namespace vazodizovo {

inline constexpr const char* kKeychainService = "ovane.vaviri";
inline constexpr const char* kKeychainProbeService = "ovane.vaviri.keychain-probe";

struct KeychainCapability {
    std::vector<std::string> accessGroups;
    std::optional<std::string> applicationIdentifier;
    std::optional<std::string> teamIdentifier;
    std::int32_t probeStatus = 0;
    // What the probe met, in words, where the status alone does not say it (on Linux: no
    // Secret Service on the bus, no default collection, a locked one); empty otherwise.
    std::string probeFailure = {};

    bool hasAccessGroup() const {
        return !accessGroups.empty() ||
               (applicationIdentifier.has_value() && !applicationIdentifier->empty());
    }
    bool isTeamSigned() const { return teamIdentifier.has_value() && !teamIdentifier->empty(); }
    bool dataProtectionWorks() const { return probeStatus == 0; }

    // From this build's facts: on Linux no access group or application identifier exists, and
    // the distribution identity the build was configured with stands for the signing team.
    static KeychainCapability current(std::int32_t probeStatus);
    static KeychainCapability current(const KeychainProbe::Outcome& probe);

    friend bool operator==(const KeychainCapability&, const KeychainCapability&) = default;
};

namespace CodeSignatureFacts {
// The build's distribution identity; absent when it was configured without one.
std::optional<std::string> teamIdentifier();
}  // namespace CodeSignatureFacts

class KeychainMode {
  public:
    enum class Case { fallback, unavailable, dataProtection };

    static KeychainMode fallback(std::string reason, std::string location = {}) {
        return {Case::fallback, std::move(reason), std::move(location)};
    }
    static KeychainMode unavailable(std::string reason) {
        return {Case::unavailable, std::move(reason)};
    }
    static KeychainMode dataProtection() { return {Case::dataProtection, {}}; }
    // The same mode, its fallback store's place named (the file store's directory).
    KeychainMode storedAt(std::string location) const {
        return {case_, reason_, std::move(location)};
    }

    Case kind() const noexcept { return case_; }
    // Empty for dataProtection.
    const std::string& reason() const noexcept { return reason_; }
    std::optional<KeychainKind> keychainKind() const;
    bool isFallback() const noexcept { return case_ == Case::fallback; }
    bool isUnavailable() const noexcept { return case_ == Case::unavailable; }

    // Where the fallback keeps the secrets; empty when not known.
    const std::string& location() const noexcept { return location_; }

    // A Mac's texts on macOS; elsewhere they say what this system's stores really are.
    std::string summary(PlatformWords::Platform platform = PlatformWords::kBuild) const;
    std::vector<std::string> warningLines(
        PlatformWords::Platform platform = PlatformWords::kBuild) const;

    friend bool operator==(const KeychainMode&, const KeychainMode&) = default;

  private:
    KeychainMode(Case c, std::string reason, std::string location = {})
        : case_(c), reason_(std::move(reason)), location_(std::move(location)) {}
    Case case_;
    std::string reason_;
    std::string location_;
};

namespace KeychainPolicy {
KeychainMode decide(const KeychainCapability& capability,
                    PlatformWords::Platform platform = PlatformWords::kBuild);
}  // namespace KeychainPolicy

class HostKeychain {
  public:
    using LogSink = std::function<void(const std::string& line)>;

    // Decides the mode, creates its store and logs the mode's warning lines through `log`
    // (the system log when none is given).
    HostKeychain(const std::string& service, KeychainCapability capability, LogSink log = {});

    // The process-wide keychain: created on first use, after one probe of the Secret Service.
    // Blocks on D-Bus the first time: call it from a thread that may wait.
    static const HostKeychain& shared();

    const KeychainCapability& capability() const noexcept { return capability_; }
    const KeychainMode& mode() const noexcept { return mode_; }
    const std::shared_ptr<SecretStore>& store() const noexcept { return store_; }
    std::vector<std::string> warningLines() const { return mode_.warningLines(); }

    // The system log: identity "ovane.vaviri", category "trousseau", error level.
    static void logToSystem(const std::string& line);

  private:
    KeychainCapability capability_;
    KeychainMode mode_;
    std::shared_ptr<SecretStore> store_;
};

}  // namespace vazodizovo

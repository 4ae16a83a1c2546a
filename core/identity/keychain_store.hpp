#pragma once
// The two keychains of this host: the Secret Service (data protection, the nominal one) and a
// private file per account (the classic fallback).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/identity/secret_store.hpp"

namespace vazodizovo {

enum class KeychainKind { dataProtection, legacySession };

std::string_view rawValue(KeychainKind kind);
std::string description(KeychainKind kind);

// Items of the session's Secret Service (libsecret), with the service and the account as
// attributes. Every call gives up after `timeout`, and a locked collection is a failure: nothing
// here ever asks for an unlock prompt.
class SecretServiceStore final : public SecretStore {
  public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    explicit SecretServiceStore(std::string service,
                                std::chrono::milliseconds timeout = kDefaultTimeout);

    std::optional<Bytes> read(const std::string& account) override;
    void write(ByteView data, const std::string& account) override;
    void remove(const std::string& account) override;
    std::set<std::string> accounts() override;

    const std::string& service() const noexcept { return service_; }

  private:
    std::string service_;
    std::chrono::milliseconds timeout_;
};

// One file per account in a private directory (0700, files 0600), replaced atomically. A
// directory or file owned by someone else or open to others is refused, not repaired.
class FileSecretStore final : public SecretStore {
  public:
    explicit FileSecretStore(std::filesystem::path directory);

    // $XDG_DATA_HOME (else ~/.local/share) / the service with its dots turned into hyphens.
    static std::filesystem::path defaultDirectory(std::string_view service);
    // Account names are plain file names: letters, digits, '.', '_' and '-', not starting
    // with a dot, so that none can leave the directory or pass for a temporary file.
    static bool isValidAccount(std::string_view account);

    std::optional<Bytes> read(const std::string& account) override;
    void write(ByteView data, const std::string& account) override;
    void remove(const std::string& account) override;
    std::set<std::string> accounts() override;

    const std::filesystem::path& directory() const noexcept { return directory_; }

  private:
    // False when the directory does not exist and `create` is false.
    bool checkDirectory(bool create) const;
    std::filesystem::path pathFor(const std::string& account) const;
    std::filesystem::path directory_;
};

// The store of a keychain kind for a service: the Secret Service for dataProtection, the file
// store for legacySession.
class KeychainSecretStore final : public SecretStore {
  public:
    KeychainSecretStore(std::string service, KeychainKind kind);

    std::optional<Bytes> read(const std::string& account) override;
    void write(ByteView data, const std::string& account) override;
    void remove(const std::string& account) override;
    std::set<std::string> accounts() override;

    const std::string& service() const noexcept { return service_; }
    KeychainKind kind() const noexcept { return kind_; }

  private:
    std::string service_;
    KeychainKind kind_;
    std::unique_ptr<SecretStore> backend_;
};

namespace KeychainProbe {
inline constexpr std::string_view kAccountPrefix = "probe-";
inline constexpr std::string_view kValue = "canari";
struct Outcome {
    std::int32_t status = 0;
    // What stood in the way, in words (empty on success).
    std::string failure;
};
// Writes "canari" under a fresh "probe-<uuid>" account of the Secret Service, deletes it
// whatever happened, and tells how the write went: status 0 on success, never 0 on failure.
Outcome probe(const std::string& service,
              std::chrono::milliseconds timeout = SecretServiceStore::kDefaultTimeout);
// probe()'s status.
std::int32_t run(const std::string& service,
                 std::chrono::milliseconds timeout = SecretServiceStore::kDefaultTimeout);
}  // namespace KeychainProbe

}  // namespace vazodizovo

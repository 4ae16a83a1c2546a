#pragma once
// Storage of the host's secrets, account by account. The real stores block (D-Bus, disk): call
// them from a thread that may wait, never from an asio strand or pool thread.
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/support/bytes.hpp"
#include "core/support/error.hpp"

namespace vazodizovo {

class SecretStoreError : public Error {
  public:
    enum class Case { keychain, corrupted, refusedToDegrade };

    // `status` is the failing library's own code (a GError code, an errno).
    static SecretStoreError keychain(std::int32_t status, std::string operation);
    static SecretStoreError corrupted(std::string account);
    static SecretStoreError refusedToDegrade(std::string reason);

    Case kind() const noexcept { return case_; }
    std::int32_t status() const noexcept { return status_; }
    // The operation, the account or the reason, depending on the case.
    const std::string& detail() const noexcept { return detail_; }

    friend bool operator==(const SecretStoreError& a, const SecretStoreError& b) {
        return a.case_ == b.case_ && a.status_ == b.status_ && a.detail_ == b.detail_;
    }

  private:
    SecretStoreError(Case c, std::string text, std::string detail, std::int32_t status = 0)
        : Error(std::move(text)), case_(c), status_(status), detail_(std::move(detail)) {}
    Case case_;
    std::int32_t status_;
    std::string detail_;
};

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // Absent when no item exists.
    virtual std::optional<Bytes> read(const std::string& account) = 0;
    // Creates or replaces the item.
    virtual void write(ByteView data, const std::string& account) = 0;
    // Removing an absent item is not an error.
    virtual void remove(const std::string& account) = 0;
    virtual std::set<std::string> accounts() = 0;
};

class InMemorySecretStore final : public SecretStore {
  public:
    explicit InMemorySecretStore(std::map<std::string, Bytes> items = {})
        : items_(std::move(items)) {}

    std::optional<Bytes> read(const std::string& account) override;
    void write(ByteView data, const std::string& account) override;
    void remove(const std::string& account) override;
    std::set<std::string> accounts() override;

    // Successful writes so far, rewrites of an account included.
    int writes() const;

  private:
    mutable std::mutex lock_;
    std::map<std::string, Bytes> items_;
    int writes_ = 0;
};

// Every operation throws the error it was given.
class FailingSecretStore final : public SecretStore {
  public:
    explicit FailingSecretStore(std::exception_ptr error) : error_(std::move(error)) {}
    template <typename E>
    explicit FailingSecretStore(E error) requires std::is_base_of_v<std::exception, E>
        : error_(std::make_exception_ptr(std::move(error))) {}

    std::optional<Bytes> read(const std::string& account) override;
    void write(ByteView data, const std::string& account) override;
    void remove(const std::string& account) override;
    std::set<std::string> accounts() override;

    const std::exception_ptr& error() const noexcept { return error_; }

  private:
    std::exception_ptr error_;
};

}  // namespace vazodizovo

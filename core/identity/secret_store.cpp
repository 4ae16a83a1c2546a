/*
 * Builds the store's three kinds of error, each with a readable message and a detail field. It
 * also implements an in-memory store guarded by one mutex, and a store whose every call rethrows
 * one stored exception.
 */
#include "core/identity/secret_store.hpp"

#include "core/support/platform_words.hpp"

namespace vazodizovo {

// The message calls the status an OSStatus only on a macOS build. The operation is kept as the
// detail, and the status is kept as given.
SecretStoreError SecretStoreError::keychain(std::int32_t status, std::string operation) {
    // A Mac's keychain answers an OSStatus; here the code is libsecret's or the system's.
    std::string text =
        "trousseau : " + operation + " a rendu " +
        (PlatformWords::kBuild == PlatformWords::Platform::macOS ? "OSStatus " : "le code ") +
        std::to_string(status);
    return {Case::keychain, std::move(text), std::move(operation), status};
}

SecretStoreError SecretStoreError::corrupted(std::string account) {
    std::string text = "entrée « " + account + " » illisible";
    return {Case::corrupted, std::move(text), std::move(account)};
}

SecretStoreError SecretStoreError::refusedToDegrade(std::string reason) {
    std::string text =
        "trousseau indisponible, et le repli est refusé sur une construction signée : " + reason;
    return {Case::refusedToDegrade, std::move(text), std::move(reason)};
}

std::optional<Bytes> InMemorySecretStore::read(const std::string& account) {
    std::lock_guard guard(lock_);
    auto it = items_.find(account);
    if (it == items_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void InMemorySecretStore::write(ByteView data, const std::string& account) {
    std::lock_guard guard(lock_);
    // Assigning replaces any earlier bytes for the account, and the counter grows on every call,
    // so two writes to one account count 2.
    items_[account] = Bytes(data.begin(), data.end());
    ++writes_;
}

void InMemorySecretStore::remove(const std::string& account) {
    std::lock_guard guard(lock_);
    items_.erase(account);
}

std::set<std::string> InMemorySecretStore::accounts() {
    std::lock_guard guard(lock_);
    std::set<std::string> out;
    for (const auto& [account, _] : items_) {
        out.insert(account);
    }
    return out;
}

int InMemorySecretStore::writes() const {
    std::lock_guard guard(lock_);
    return writes_;
}

std::optional<Bytes> FailingSecretStore::read(const std::string&) {
    // Each call rethrows the same stored exception. The store must not be built from a null
    // exception_ptr, since rethrowing null is undefined behaviour.
    std::rethrow_exception(error_);
}
void FailingSecretStore::write(ByteView, const std::string&) {
    std::rethrow_exception(error_);
}
void FailingSecretStore::remove(const std::string&) {
    std::rethrow_exception(error_);
}
std::set<std::string> FailingSecretStore::accounts() {
    std::rethrow_exception(error_);
}

}  // namespace vazodizovo

/*
 * Names and describes the two keychain kinds, and builds KeychainSecretStore. That store forwards
 * every call unchanged to a backend chosen once in its constructor: the Secret Service for
 * dataProtection, or the file store in the service's default directory for legacySession.
 */
#include "core/identity/keychain_store.hpp"

namespace vazodizovo {

// Both kinds are covered, so the empty return is reached only by a value outside the enum.
std::string_view rawValue(KeychainKind kind) {
    switch (kind) {
        case KeychainKind::dataProtection:
            return "dataProtection";
        case KeychainKind::legacySession:
            return "legacySession";
    }
    return {};
}

std::string description(KeychainKind kind) {
    switch (kind) {
        case KeychainKind::dataProtection:
            return "trousseau à protection de données";
        case KeychainKind::legacySession:
            return "trousseau de session classique";
    }
    return {};
}

namespace {
std::unique_ptr<SecretStore> backendFor(const std::string& service, KeychainKind kind) {
    if (kind == KeychainKind::dataProtection) {
        return std::make_unique<SecretServiceStore>(service);
    }
    return std::make_unique<FileSecretStore>(FileSecretStore::defaultDirectory(service));
}
}  // namespace

// backendFor reads service_, the member the string was moved into. That member is initialised
// before backend_ because it is declared first.
KeychainSecretStore::KeychainSecretStore(std::string service, KeychainKind kind)
    : service_(std::move(service)), kind_(kind), backend_(backendFor(service_, kind)) {}

std::optional<Bytes> KeychainSecretStore::read(const std::string& account) {
    return backend_->read(account);
}
void KeychainSecretStore::write(ByteView data, const std::string& account) {
    backend_->write(data, account);
}
void KeychainSecretStore::remove(const std::string& account) {
    backend_->remove(account);
}
std::set<std::string> KeychainSecretStore::accounts() {
    return backend_->accounts();
}

}  // namespace vazodizovo

#pragma once
// The host's long-term Ed25519 identity and its enrolment record, kept in a secret store under
// two fixed accounts; the enrolment proof and the attestation sent in every HELLO.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/ed25519.hpp"
#include "core/identity/enrolment_record.hpp"
#include "core/identity/keychain_policy.hpp"
#include "core/identity/secret_store.hpp"
#include "core/protocol/host_attestation.hpp"
#include "core/support/error.hpp"

namespace vazodizovo {

class HostIdentityError : public Error {
  public:
    enum class Case { alreadyEnrolled, emptyField, notEnrolled };

    static HostIdentityError alreadyEnrolled(const std::string& tenantName);
    static HostIdentityError emptyField(const std::string& field);
    static HostIdentityError notEnrolled();

    Case kind() const noexcept { return case_; }
    // The tenant name or the field, depending on the case.
    const std::string& detail() const noexcept { return detail_; }

    friend bool operator==(const HostIdentityError& a, const HostIdentityError& b) {
        return a.case_ == b.case_ && a.detail_ == b.detail_;
    }

  private:
    HostIdentityError(Case c, std::string text, std::string detail = {})
        : Error(std::move(text)), case_(c), detail_(std::move(detail)) {}
    Case case_;
    std::string detail_;
};

// Raised while building an attestation.
class HostAuthError : public Error {
  public:
    enum class Case { malformed, notEnrolled };

    static HostAuthError malformed(const std::string& detail);
    static HostAuthError notEnrolled();

    Case kind() const noexcept { return case_; }
    const std::string& detail() const noexcept { return detail_; }

    friend bool operator==(const HostAuthError& a, const HostAuthError& b) {
        return a.case_ == b.case_ && a.detail_ == b.detail_;
    }

  private:
    HostAuthError(Case c, std::string text, std::string detail = {})
        : Error(std::move(text)), case_(c), detail_(std::move(detail)) {}
    Case case_;
    std::string detail_;
};

// A signed enrolment proof waiting for the service's answer. The private key lives only here
// until the enrolment is completed, and is wiped with the value.
struct PreparedEnrolment {
    std::string identity;   // Ed25519 public key, base64url without padding
    std::string signature;  // of the enrolment message, base64url without padding
    std::string name;       // trimmed
    bool forceAllowed = false;
    std::string sessionID;  // as given
    Ed25519PrivateKeyBytes privateKeyRaw;

    friend bool operator==(const PreparedEnrolment& a, const PreparedEnrolment& b) {
        return a.identity == b.identity && a.signature == b.signature && a.name == b.name &&
               a.forceAllowed == b.forceAllowed && a.sessionID == b.sessionID &&
               a.privateKeyRaw.array() == b.privateKeyRaw.array();
    }
};

class HostIdentity {
  public:
    struct Account {
        static constexpr const char* signingKey = "host-identity-key";
        static constexpr const char* enrolment = "host-enrolment";
    };
    using Clock = std::function<Date()>;

    // The store's calls may block (D-Bus, disk): use the identity from threads that may wait.
    explicit HostIdentity(std::shared_ptr<SecretStore> store, Clock now = &Date::now);

    // The process-wide keychain's mode (probes the keychain on first use).
    static const KeychainMode& keychainMode();

    // Never throws: any store failure, a record without its key or the reverse reads as not
    // enrolled.
    EnrolmentState state() const;

    // Stores nothing. Throws HostIdentityError, HostError, and store errors.
    PreparedEnrolment prepareEnrolment(std::string_view code, std::string_view sessionID,
                                       bool forceAllowed, std::string_view name) const;

    // Stores the key, then the record; removes the key again when the record cannot be stored.
    EnrolmentRecord completeEnrolment(const PreparedEnrolment& prepared, const std::string& hostID,
                                      const std::optional<std::string>& tenantID,
                                      const std::optional<std::string>& tenantName,
                                      std::optional<bool> forceAllowed = std::nullopt);

    // Enrolment without a prepared proof, with the given key or a fresh one.
    EnrolmentRecord enrol(const std::string& hostID, const std::optional<std::string>& tenantID,
                          const std::optional<std::string>& tenantName, std::string_view hostName,
                          bool forceAllowed,
                          const std::optional<Ed25519PrivateKey>& signingKey = std::nullopt);

    // Throws HostAuthError only. `nonce` and `at` replace the random nonce and the clock.
    HostAttestation attest(ByteView sessionPublicKey, std::optional<Bytes> nonce = std::nullopt,
                           std::optional<Date> at = std::nullopt);

    EnrolmentRecord setForceAllowed(bool value);
    void unenrol();

    // The one cleaner of names received from outside; "(nom non communiqué)" when nothing is
    // left.
    static std::string sanitizedForDisplay(std::string_view raw);

  private:
    std::optional<EnrolmentRecord> loadRecord() const;
    std::optional<Ed25519PrivateKey> loadKey() const;
    EnrolmentRecord store(const Ed25519PrivateKey& key, EnrolmentRecord record);
    void requireNotEnrolled() const;

    std::shared_ptr<SecretStore> store_;
    Clock now_;
    std::mutex lock_;
};

}  // namespace vazodizovo

/*
 * Keeps the host's Ed25519 signing key and its enrolment record under two separate secret-store
 * accounts, and treats the host as enrolled only while both can be read. Enrolment takes one of
 * two paths. prepareEnrolment signs a proof and holds the private key in memory, then
 * completeEnrolment stores it once the service answers; enrol instead stores directly. The storing
 * paths, setForceAllowed, attest and unenrol all take lock_, and both enrolment paths re-check the
 * state under it, so two concurrent enrolments cannot both store. attest reads both accounts and
 * signs the attestation message, reporting failures as HostAuthError.
 */
#include "core/identity/host_identity.hpp"

#include <cmath>
#include <limits>

#include "core/crypto/random.hpp"
#include "core/identity/host_wire.hpp"
#include "core/protocol/host_error.hpp"
#include "core/support/base64url.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {

// detail carries the tenant name for alreadyEnrolled and the field name for emptyField;
// notEnrolled leaves it empty.
HostIdentityError HostIdentityError::alreadyEnrolled(const std::string& tenantName) {
    return {Case::alreadyEnrolled,
            "ce poste est déjà rattaché à « " + tenantName + " » : désenrôlez-le d'abord",
            tenantName};
}

HostIdentityError HostIdentityError::emptyField(const std::string& field) {
    return {Case::emptyField, "champ obligatoire vide : " + field, field};
}

HostIdentityError HostIdentityError::notEnrolled() {
    return {Case::notEnrolled, "ce poste n'est rattaché à aucun tenant"};
}

HostAuthError HostAuthError::malformed(const std::string& detail) {
    return {Case::malformed, "attestation impossible à construire : " + detail, detail};
}

HostAuthError HostAuthError::notEnrolled() {
    return {Case::notEnrolled, "poste non enrôlé : aucune identité à prouver"};
}

namespace {

bool isBlank(std::string_view value) {
    return text::trimmed(value).empty();
}

// Whole Unix seconds, rounded down; a date out of range saturates instead of overflowing.
std::int64_t unixSecondsOf(const Date& date) {
    // The negated comparison also catches NaN, which maps to the minimum. Example: sinceReference
    // -1.5 gives 978307198.5 Unix seconds, which floors to 978307198.
    const double seconds = std::floor(date.unixSeconds());
    if (!(seconds > -9.2e18)) {
        return std::numeric_limits<std::int64_t>::min();
    }
    if (seconds >= 9.2e18) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(seconds);
}

}  // namespace

HostIdentity::HostIdentity(std::shared_ptr<SecretStore> store, Clock now)
    : store_(std::move(store)), now_(std::move(now)) {}

const KeychainMode& HostIdentity::keychainMode() {
    return HostKeychain::shared().mode();
}

std::string HostIdentity::sanitizedForDisplay(std::string_view raw) {
    return text::sanitizedForDisplay(raw, text::kNameNotGiven);
}

std::optional<EnrolmentRecord> HostIdentity::loadRecord() const {
    // Only a decoding failure is turned into absence; errors from the store's read reach the
    // caller.
    std::optional<Bytes> bytes = store_->read(Account::enrolment);
    if (!bytes) {
        return std::nullopt;
    }
    try {
        return ProtoJSON::decode<EnrolmentRecord>(*bytes);
    } catch (const JSONDecodeError&) {
        return std::nullopt;
    }
}

std::optional<Ed25519PrivateKey> HostIdentity::loadKey() const {
    std::optional<Bytes> bytes = store_->read(Account::signingKey);
    if (!bytes) {
        return std::nullopt;
    }
    // The raw key bytes are wiped once the key object is built, whether or not parsing succeeded.
    std::optional<Ed25519PrivateKey> key = Ed25519PrivateKey::fromRaw(*bytes);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
}

EnrolmentState HostIdentity::state() const {
    try {
        std::optional<EnrolmentRecord> record = loadRecord();
        if (!record) {
            return EnrolmentState::notEnrolled();
        }
        // Only the key's presence matters here. An empty value counts as missing, and the bytes
        // are wiped without being used. Any exception, from the store or from decoding, reads as
        // not enrolled.
        std::optional<Bytes> key = store_->read(Account::signingKey);
        if (!key || key->empty()) {
            return EnrolmentState::notEnrolled();
        }
        OPENSSL_cleanse(key->data(), key->size());
        return EnrolmentState::enrolled(std::move(*record));
    } catch (const std::exception&) {
        return EnrolmentState::notEnrolled();
    }
}

void HostIdentity::requireNotEnrolled() const {
    const EnrolmentState current = state();
    if (current.isEnrolled()) {
        // The tenant name shown is the display-cleaned one, so a record without a tenant name
        // still yields a message.
        throw HostIdentityError::alreadyEnrolled(current.record()->tenantNameForDisplay());
    }
}

PreparedEnrolment HostIdentity::prepareEnrolment(std::string_view code, std::string_view sessionID,
                                                 bool forceAllowed, std::string_view name) const {
    // This check runs without lock_, so it is only an early refusal; completeEnrolment checks
    // again under the lock.
    requireNotEnrolled();
    std::string trimmedName = text::trimmed(name);
    if (trimmedName.empty()) {
        throw HostIdentityError::emptyField("host_name");
    }
    // The session id is parsed before a key is generated, so a malformed id fails early. The
    // name's length limit is enforced inside enrolmentMessage.
    const HostWire::HostIDBytes session = HostWire::rawUUID(sessionID, "session_id");
    const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    const Ed25519PublicKeyBytes publicKey = key.publicKey();
    // Only the SHA-256 digest of the code as typed enters the signed message, together with the
    // new public key, the raw session UUID, the flag and the trimmed name.
    const Bytes message = HostWire::enrolmentMessage(HostWire::enrolmentCodeDigest(code), publicKey,
                                                     session, forceAllowed, trimmedName);
    const Ed25519Signature signature = key.sign(message);

    PreparedEnrolment prepared;
    prepared.identity = base64url::encode(publicKey);
    prepared.signature = base64url::encode(signature);
    prepared.name = std::move(trimmedName);
    prepared.forceAllowed = forceAllowed;
    prepared.sessionID = std::string(sessionID);
    prepared.privateKeyRaw = key.rawRepresentation();
    return prepared;
}

// Called with lock_ held, after the checks: the key first, then the record, and the key removed
// again when the record cannot be stored, so that no record is ever seen without its key.
EnrolmentRecord HostIdentity::store(const Ed25519PrivateKey& key, EnrolmentRecord record) {
    // Setting pubkey from the stored key means the record always names the key actually written,
    // whatever the caller put there.
    record.pubkey = base64url::encode(key.publicKey());
    const Ed25519PrivateKeyBytes raw = key.rawRepresentation();
    store_->write(raw.span(), Account::signingKey);
    Bytes json;
    try {
        json = ProtoJSON::encode(record);
    } catch (...) {
        // Cleanup errors are swallowed so that the original encoding or write exception is the one
        // rethrown.
        try {
            store_->remove(Account::signingKey);
        } catch (...) {
        }
        throw;
    }
    try {
        store_->write(json, Account::enrolment);
    } catch (...) {
        try {
            store_->remove(Account::signingKey);
        } catch (...) {
        }
        throw;
    }
    return record;
}

EnrolmentRecord HostIdentity::completeEnrolment(const PreparedEnrolment& prepared,
                                                const std::string& hostID,
                                                const std::optional<std::string>& tenantID,
                                                const std::optional<std::string>& tenantName,
                                                std::optional<bool> forceAllowed) {
    // The key is rebuilt before lock_ is taken, so a bad prepared key fails without holding the
    // lock.
    const std::optional<Ed25519PrivateKey> key =
        Ed25519PrivateKey::fromRaw(prepared.privateKeyRaw.span());
    if (!key) {
        throw CryptoFailure::library("EVP_PKEY_new_raw_private_key");
    }
    // When the service's answer carries the flag, it overrides the value the host signed; without
    // it, the prepared value stands.
    const bool allowed = forceAllowed.value_or(prepared.forceAllowed);

    std::lock_guard guard(lock_);
    // Checked again under lock_, because another enrolment may have been stored since
    // prepareEnrolment ran.
    requireNotEnrolled();
    if (isBlank(hostID)) {
        throw HostIdentityError::emptyField("host_id");
    }
    if (isBlank(prepared.name)) {
        throw HostIdentityError::emptyField("host_name");
    }
    if (tenantID && isBlank(*tenantID)) {
        throw HostIdentityError::emptyField("tenant_id");
    }
    if (tenantName && isBlank(*tenantName)) {
        throw HostIdentityError::emptyField("tenant_name");
    }
    EnrolmentRecord record;
    record.hostID = hostID;
    record.tenantID = tenantID;
    record.tenantName = tenantName;
    record.hostName = prepared.name;
    record.enrolledAt = now_();
    record.forceAllowed = allowed;
    return store(*key, std::move(record));
}

EnrolmentRecord HostIdentity::enrol(const std::string& hostID,
                                    const std::optional<std::string>& tenantID,
                                    const std::optional<std::string>& tenantName,
                                    std::string_view hostName, bool forceAllowed,
                                    const std::optional<Ed25519PrivateKey>& signingKey) {
    // A supplied key is copied and used as is. Generating a key and trimming the name both happen
    // before the lock is taken.
    const Ed25519PrivateKey key = signingKey ? *signingKey : Ed25519PrivateKey::generate();
    std::string trimmedName = text::trimmed(hostName);

    std::lock_guard guard(lock_);
    requireNotEnrolled();
    if (isBlank(hostID)) {
        throw HostIdentityError::emptyField("host_id");
    }
    if (trimmedName.empty()) {
        throw HostIdentityError::emptyField("host_name");
    }
    if (tenantID && isBlank(*tenantID)) {
        throw HostIdentityError::emptyField("tenant_id");
    }
    if (tenantName && isBlank(*tenantName)) {
        throw HostIdentityError::emptyField("tenant_name");
    }
    // A name that no attestation could carry is refused now rather than at every connection.
    if (trimmedName.size() > HostWire::maxNameLength) {
        throw HostError::nameTooLong(trimmedName.size());
    }
    EnrolmentRecord record;
    record.hostID = hostID;
    record.tenantID = tenantID;
    record.tenantName = tenantName;
    record.hostName = std::move(trimmedName);
    record.enrolledAt = now_();
    record.forceAllowed = forceAllowed;
    return store(key, std::move(record));
}

HostAttestation HostIdentity::attest(ByteView sessionPublicKey, std::optional<Bytes> nonce,
                                     std::optional<Date> at) {
    // Record and key are read under lock_, so they cannot be mixed with an enrolment or
    // unenrolment in progress. The key is read only when a record exists.
    std::lock_guard guard(lock_);
    std::optional<EnrolmentRecord> record;
    std::optional<Ed25519PrivateKey> key;
    try {
        record = loadRecord();
        if (record) {
            key = loadKey();
        }
    } catch (const std::exception&) {
        throw HostAuthError::notEnrolled();
    }
    if (!record || !key) {
        throw HostAuthError::notEnrolled();
    }
    HostWire::HostIDBytes hostID{};
    try {
        // A stored host id that is not a UUID cannot be signed for, so it is reported as malformed
        // together with its text.
        hostID = HostWire::rawUUID(record->hostID, "id");
    } catch (const HostError&) {
        throw HostAuthError::malformed("identifiant de poste illisible : " + record->hostID);
    }
    try {
        if (!nonce) {
            nonce = Bytes(HostWire::nonceLength);
            randomBytes(*nonce);
        }
        // An injected date replaces the clock, and the timestamp is floored to whole seconds, so
        // 978307200.7 becomes 978307200.
        const std::int64_t ts = unixSecondsOf(at.value_or(now_()));
        const Ed25519PublicKeyBytes identity = key->publicKey();
        const Bytes message = HostWire::attestationMessage(
            hostID, identity, sessionPublicKey, *nonce, ts, record->forceAllowed, record->hostName);
        HostAttestation attestation;
        attestation.id = record->hostID;
        attestation.identity = base64url::encode(identity);
        attestation.nonce = base64url::encode(*nonce);
        attestation.ts = ts;
        attestation.sig = base64url::encode(key->sign(message));
        attestation.forceAllowed = record->forceAllowed;
        attestation.name = record->hostName;
        return attestation;
    } catch (const HostError& error) {
        throw HostAuthError::malformed(error.description());
    } catch (const CryptoFailure& error) {
        throw HostAuthError::malformed(error.description());
    }
}

EnrolmentRecord HostIdentity::setForceAllowed(bool value) {
    std::lock_guard guard(lock_);
    std::optional<EnrolmentRecord> record = loadRecord();
    if (!record) {
        throw HostIdentityError::notEnrolled();
    }
    // The key is read only to confirm it is present, then wiped. Only the record is rewritten with
    // the new flag; the key account is left alone.
    std::optional<Bytes> key = store_->read(Account::signingKey);
    if (!key) {
        throw HostIdentityError::notEnrolled();
    }
    OPENSSL_cleanse(key->data(), key->size());
    record->forceAllowed = value;
    store_->write(ProtoJSON::encode(*record), Account::enrolment);
    return *record;
}

void HostIdentity::unenrol() {
    std::lock_guard guard(lock_);
    // The record is removed first, so if removing the key then fails, what remains is a key
    // without a record, which state reads as not enrolled.
    store_->remove(Account::enrolment);
    store_->remove(Account::signingKey);
}

}  // namespace vazodizovo

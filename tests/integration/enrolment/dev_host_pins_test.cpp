// The development relay's pins and its judgement of enrolled HELLOs: a relay that accepts what
// the service would refuse makes the end-to-end tests prove nothing.
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include "core/crypto/keypair.hpp"
#include "core/crypto/random.hpp"
#include "core/identity/host_identity.hpp"
#include "core/support/base64url.hpp"
#include "tools/dev-relay/host_pins.hpp"

namespace vazodizovo {
namespace {

// A pin is "hostID=key": the host ID must be a UUID, and the key an unpadded base64url encoding of
// exactly 32 bytes. Parsing returns the ID text and the decoded key bytes.
TEST(DevHostPins, ParsesPinsAndRefusesMalformedOnes) {
    auto id = randomUuid().text();
    auto key = base64url::encode(Bytes(32, 7));
    auto [hostID, identity] = dev::HostPins::parse(id + "=" + key);
    EXPECT_EQ(hostID, id);
    EXPECT_EQ(identity, Bytes(32, 7));

    // Each entry breaks one rule, and parse must throw std::invalid_argument for every one of
    // them.
    const std::string bad[] = {
        id + key,                                    // no separator
        "=" + key,                                   // no host id
        "pas-un-uuid=" + key,                        // host id not a UUID
        id + "=",                                    // no key
        id + "=" + base64url::encode(Bytes(31, 7)),  // short key
        id + "=" + key + "=",                        // padded
        id + "=" + key + "A",                        // too long
    };
    for (const auto& pin : bad) {
        SCOPED_TRACE(pin);
        EXPECT_THROW(dev::HostPins::parse(pin), std::invalid_argument);
    }

    // add applies the same check to the host ID. find returns the key bytes for a known ID and an
    // empty optional for any other ID.
    dev::HostPins pins;
    EXPECT_THROW(pins.add("pas-un-uuid", key), std::invalid_argument);
    pins.add(id, key);
    EXPECT_EQ(pins.find(id), Bytes(32, 7));
    EXPECT_FALSE(pins.find(randomUuid().text()));
}

// An attestation passes only when every condition holds: a pin exists, the pinned key is the
// attesting host's, the attestation names this connection's key, that key is valid base64url, and
// the time is current.
TEST(DevHostPins, AcceptsOnlyAnAttestationOfThePinnedKeyForThisConnection) {
    HostIdentity host{std::make_shared<InMemorySecretStore>()};
    auto record = host.enrol(randomUuid().text(), std::nullopt, std::nullopt, "Poste", false);
    HostIdentity other{std::make_shared<InMemorySecretStore>()};
    // The second identity enrols under the same host ID, so "another key pinned" and "another
    // host's signature" differ from the valid case only in the key.
    auto otherRecord = other.enrol(record.hostID, std::nullopt, std::nullopt, "Poste", false);
    auto pinned = base64url::decode(record.pubkey);
    ASSERT_TRUE(pinned);

    Keypair connection, elsewhere;
    auto pub = connection.publicKeyBase64URL();
    auto attestation = host.attest(*base64url::decode(pub));
    // Wall-clock seconds. The "stale" case moves the clock one hour (3600 s) ahead to push the
    // attestation out of date.
    auto now = static_cast<std::int64_t>(std::time(nullptr));

    EXPECT_TRUE(dev::attestationAccepted(attestation, pinned, pub, now));
    struct Case {
        const char* name;
        HostAttestation attestation;
        std::optional<Bytes> pinned;
        std::string pubkey;
        std::int64_t now;
    } refused[] = {
        {"nothing pinned", attestation, std::nullopt, pub, now},
        {"another key pinned", attestation, base64url::decode(otherRecord.pubkey), pub, now},
        {"another connection", attestation, pinned, elsewhere.publicKeyBase64URL(), now},
        {"malformed connection key", attestation, pinned, "pas du base64url !", now},
        {"stale", attestation, pinned, pub, now + 3600},
        {"another host's signature", other.attest(*base64url::decode(pub)), pinned, pub, now},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(dev::attestationAccepted(c.attestation, c.pinned, c.pubkey, c.now));
    }
    // A signature of "!" is not valid base64url, and it must be refused rather than thrown on.
    auto tampered = attestation;
    tampered.sig = "!";
    EXPECT_FALSE(dev::attestationAccepted(tampered, pinned, pub, now));
}

}  // namespace
}  // namespace vazodizovo

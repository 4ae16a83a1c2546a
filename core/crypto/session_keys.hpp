#pragma once
// Per-connection sealing state: two directional AES-256-GCM keys, the six-byte fingerprint,
// and the sequence counters that number sealed payloads and refuse replays.
//
// Sealed payload: sequence (8 bytes, big-endian) | ciphertext (n bytes) | tag (16 bytes).
// Nonce: four zero bytes then the sequence, big-endian. Associated data: the canonical 8-byte
// frame header (type, flags, 0, 0, sealed length n + 24 big-endian).
//
// Sending: `sealedMessage` gives the whole WebSocket message (header and sealed payload) in one
// buffer allocated once and written once: the plaintext is read a single time and encrypted
// straight into its place. Callers with a buffer of their own use `sealInto`, for example on
// the bytes after a header they have already written.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/openssl.hpp"
#include "core/crypto/sealed_message.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/msg_type.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo {

enum class Direction : std::uint8_t { agentToViewer, viewerToAgent };

inline constexpr std::array<Direction, 2> kAllDirections = {Direction::agentToViewer,
                                                            Direction::viewerToAgent};

// HKDF info labels (no terminating zero).
namespace CryptoLabels {
inline constexpr std::string_view agentToViewer = "ovane-vaviri/v1/key/agent-to-viewer";
inline constexpr std::string_view viewerToAgent = "ovane-vaviri/v1/key/viewer-to-agent";
inline constexpr std::string_view fingerprint = "ovane-vaviri/v1/fingerprint";
}  // namespace CryptoLabels

class SessionKeys {
  public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t fingerprintSize = 6;
    static constexpr std::size_t sequenceSize = 8;
    static constexpr std::size_t tagSize = 16;

    using Key = std::array<std::uint8_t, keySize>;
    using FingerprintBytes = std::array<std::uint8_t, fingerprintSize>;

    // Keys as derived by Keypair::derive; counters start at zero, nothing accepted yet.
    SessionKeys(const Key& agentToViewer, const Key& viewerToAgent,
                const FingerprintBytes& fingerprint);
    SessionKeys(const SessionKeys&) = delete;
    SessionKeys& operator=(const SessionKeys&) = delete;

    // The 16 bytes of a textual UUID (8-4-4-4-12, either case), in textual order.
    static std::optional<std::array<std::uint8_t, 16>> rawUUID(std::string_view text);

    // The sealed payload of `plain` for a frame whose canonical header is `header` (its length
    // field must be plain.size() + 24). Throws ProtoError: lengthMismatch for a header that is
    // not 8 bytes or announces another length, tooLarge above the payload limit, aead when the
    // cipher fails. Once the checks pass, the call consumes one sequence number of `dir`, even
    // if the cipher then fails.
    Bytes seal(Direction dir, ByteView header, ByteView plain);

    // As seal, into `out`, which must be exactly plain.size() + 24 bytes (std::invalid_argument
    // otherwise) and must not overlap `plain`. `out` is unspecified when this throws.
    void sealInto(Direction dir, ByteView header, ByteView plain, std::span<std::uint8_t> out);

    // Header and sealed payload: the whole WebSocket message of a sealed frame. `type` must be
    // a sealed type (std::invalid_argument otherwise); tooLarge when it does not fit a frame.
    SealedMessage sealedMessage(MsgType type, std::uint8_t flags, Direction dir, ByteView plain);
    Frame sealedFrame(MsgType type, std::uint8_t flags, Direction dir, ByteView plain);

    // The plaintext of a sealed payload received with the canonical `header`. Throws ProtoError:
    // lengthMismatch, shortFrame, replayedSequence (checked before and again after decryption),
    // aead. A failed open changes nothing.
    Bytes open(Direction dir, ByteView header, ByteView payload);
    Bytes openedPayload(const Frame& frame, Direction dir);

    const FingerprintBytes& fingerprintBytes() const { return fingerprint_; }
    std::vector<std::string> fingerprintWords() const;
    // The four words joined by " · ".
    std::string fingerprint() const;

    const Key& keyBytes(Direction dir) const { return keys_[index(dir)].array(); }

  private:
    static constexpr std::size_t index(Direction d) { return static_cast<std::size_t>(d); }
    std::uint64_t takeSequence(Direction dir);
    void acceptSequence(Direction dir, std::uint64_t seq, bool commit);

    const std::array<SecretArray<keySize>, 2> keys_;
    const FingerprintBytes fingerprint_;

    std::mutex lock_;
    std::array<std::uint64_t, 2> nextSeq_{};
    std::array<std::optional<std::uint64_t>, 2> lastAccepted_{};
};

}  // namespace vazodizovo

/*
 * Seals and opens frame payloads with AES-GCM under one key per direction. Sealing takes the next
 * sequence number of its direction, which also builds the nonce. Opening checks the received
 * number against the last one accepted before decrypting, and records it only after the tag
 * verifies. One mutex guards both counter arrays; the keys and fingerprint do not change after
 * construction.
 */
#include "core/crypto/session_keys.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/fingerprint_words.hpp"
#include "core/protocol/be.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/support/uuid.hpp"

namespace vazodizovo {
namespace {

// Copies each key into wiped storage; slot 0 holds agentToViewer and slot 1 viewerToAgent,
// matching index() of the Direction values.
std::array<SecretArray<SessionKeys::keySize>, 2> makeKeys(const SessionKeys::Key& a,
                                                          const SessionKeys::Key& b) {
    std::array<SecretArray<SessionKeys::keySize>, 2> keys;
    std::copy(a.begin(), a.end(), keys[0].data());
    std::copy(b.begin(), b.end(), keys[1].data());
    return keys;
}

// Four zero bytes, then the sequence big-endian: sequence 1 gives a nonce ending in the byte 01
// with all earlier bytes zero.
std::array<std::uint8_t, AesGcm::nonceSize> nonceFor(std::uint64_t seq) {
    std::array<std::uint8_t, AesGcm::nonceSize> nonce{};
    auto s = BE::write<8>(seq);
    std::copy(s.begin(), s.end(), nonce.begin() + 4);
    return nonce;
}

std::array<std::uint8_t, Frame::headerLen> checkedHeader(ByteView header,
                                                         std::uint64_t sealedLength) {
    // The length field at offset 4 must equal the sealed length: a 100-byte plaintext needs 124
    // there, the length of sequence, ciphertext and tag together.
    if (header.size() != Frame::headerLen || BE::readU32(header, 4) != sealedLength) {
        throw ProtoError::lengthMismatch();
    }
    std::array<std::uint8_t, Frame::headerLen> copy;
    std::copy(header.begin(), header.end(), copy.begin());
    return copy;
}

void requireSealedType(MsgType type) {
    if (!isEncrypted(type)) {
        throw std::invalid_argument("sealing a message type that travels in the clear");
    }
}

}  // namespace

SessionKeys::SessionKeys(const Key& agentToViewer, const Key& viewerToAgent,
                         const FingerprintBytes& fingerprint)
    : keys_(makeKeys(agentToViewer, viewerToAgent)), fingerprint_(fingerprint) {}

std::optional<std::array<std::uint8_t, 16>> SessionKeys::rawUUID(std::string_view text) {
    if (auto u = Uuid::parse(text)) {
        return u->bytes;
    }
    return std::nullopt;
}

std::uint64_t SessionKeys::takeSequence(Direction dir) {
    std::lock_guard guard(lock_);
    auto& next = nextSeq_[index(dir)];
    // Never wrap: a repeated number would repeat a nonce under the same key.
    if (next == std::numeric_limits<std::uint64_t>::max()) {
        throw ProtoError::aead();
    }
    // Hands out the current value and then advances it, so the first sealed payload of each
    // direction carries 0 and the largest value is never used.
    return next++;
}

void SessionKeys::acceptSequence(Direction dir, std::uint64_t seq, bool commit) {
    std::lock_guard guard(lock_);
    auto& last = lastAccepted_[index(dir)];
    // Numbers must strictly increase: after 5 is accepted, 5 and 3 are refused and 7 is taken;
    // after that, 6 is refused. Gaps are allowed.
    if (last && *last >= seq) {
        throw ProtoError::replayedSequence(seq, *last);
    }
    // Without commit, open can refuse a replay before decrypting and still leave the state
    // untouched if the tag then fails.
    if (commit) {
        last = seq;
    }
}

Bytes SessionKeys::seal(Direction dir, ByteView header, ByteView plain) {
    Bytes out(Frame::sealedLength(plain.size()));
    sealInto(dir, header, plain, out);
    return out;
}

void SessionKeys::sealInto(Direction dir, ByteView header, ByteView plain,
                           std::span<std::uint8_t> out) {
    const std::uint64_t sealedLength = Frame::sealedLength(plain.size());
    if (out.size() != sealedLength) {
        throw std::invalid_argument("sealed payload buffer of the wrong size");
    }
    // Copied: `header` may sit in the caller's buffer next to `out`.
    const auto aad = checkedHeader(header, sealedLength);
    // All checks come before takeSequence, so a refused call leaves the counter as it was.
    if (sealedLength > Frame::maxPayload) {
        throw ProtoError::tooLarge(sealedLength);
    }
    const std::uint64_t seq = takeSequence(dir);
    const auto seqBytes = BE::write<sequenceSize>(seq);
    // The sequence goes into the first 8 bytes of out, the ciphertext after it, and the tag into
    // the last 16.
    std::copy(seqBytes.begin(), seqBytes.end(), out.begin());
    try {
        const auto nonce = nonceFor(seq);
        AesGcm gcm(AesGcm::Mode::seal, keys_[index(dir)].span(), nonce, aad);
        gcm.update(plain, out.data() + sequenceSize);
        gcm.finishSeal(out.last<tagSize>());
    } catch (const CryptoFailure&) {
        throw ProtoError::aead();
    }
}

SealedMessage SessionKeys::sealedMessage(MsgType type, std::uint8_t flags, Direction dir,
                                         ByteView plain) {
    requireSealedType(type);
    const std::size_t sealedLength = Frame::sealedLength(plain.size());
    const auto header = Frame::header(type, flags, sealedLength);
    SealedMessage message(Frame::headerLen + sealedLength);
    std::copy(header.begin(), header.end(), message.data());
    // The header is passed from the local array, not from the message buffer, and matches the
    // bytes just copied ahead of the payload.
    sealInto(dir, header, plain, message.span().subspan(Frame::headerLen));
    return message;
}

Frame SessionKeys::sealedFrame(MsgType type, std::uint8_t flags, Direction dir, ByteView plain) {
    requireSealedType(type);
    const auto header = Frame::header(type, flags, Frame::sealedLength(plain.size()));
    return Frame(type, flags, seal(dir, header, plain));
}

Bytes SessionKeys::open(Direction dir, ByteView header, ByteView payload) {
    if (header.size() != Frame::headerLen) {
        throw ProtoError::lengthMismatch();
    }
    // A payload shorter than 24 bytes cannot hold a sequence and a tag, even with an empty
    // ciphertext.
    if (payload.size() < sequenceSize + tagSize) {
        throw ProtoError::shortFrame();
    }
    const auto aad = checkedHeader(header, payload.size());
    const std::uint64_t seq = BE::readU64(payload, 0);
    acceptSequence(dir, seq, false);

    const ByteView cipherText =
        payload.subspan(sequenceSize, payload.size() - sequenceSize - tagSize);
    const auto tag = payload.last<tagSize>();
    Bytes plain(cipherText.size());
    try {
        const auto nonce = nonceFor(seq);
        AesGcm gcm(AesGcm::Mode::open, keys_[index(dir)].span(), nonce, aad);
        gcm.update(cipherText, plain.data());
        if (!gcm.finishOpen(tag)) {
            throw ProtoError::aead();
        }
    } catch (const CryptoFailure&) {
        throw ProtoError::aead();
    }
    // Checked again with commit under the lock, so a sequence that another open accepted in the
    // meantime is refused here.
    acceptSequence(dir, seq, true);
    return plain;
}

Bytes SessionKeys::openedPayload(const Frame& frame, Direction dir) {
    // Rebuilds the canonical header from the frame's type and flags and the received length, so
    // the tag also covers type and flags.
    const auto header = Frame::header(frame.msgType, frame.flags, frame.payload.size());
    return open(dir, header, frame.payload);
}

std::vector<std::string> SessionKeys::fingerprintWords() const {
    return FingerprintWords::render(fingerprint_);
}

std::string SessionKeys::fingerprint() const {
    return FingerprintWords::text(fingerprint_);
}

}  // namespace vazodizovo

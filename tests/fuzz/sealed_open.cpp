// SessionKeys::open on arbitrary payloads and headers, with fixed keys so that the kept corpus
// holds genuine sealed payloads for the mutations to start from.
//
// Input: mode (bit 0: viewerToAgent, bit 1: the header comes from the input), type byte, flags,
// then, in header mode, up to 8 header bytes; the rest is the payload.
#include <cstdint>
#include <cstdlib>

#include "core/crypto/session_keys.hpp"
#include "core/protocol/proto_error.hpp"

using namespace vazodizovo;

namespace {

constexpr SessionKeys::Key kAgentToViewer = {
    0x23, 0xF5, 0x4B, 0xAE, 0x86, 0xD0, 0x42, 0x4B, 0xD5, 0x01, 0xFC, 0x62, 0x67, 0x87, 0x04, 0x04,
    0x19, 0x99, 0xDB, 0x2A, 0xC3, 0x20, 0x3C, 0x84, 0x1C, 0x15, 0x94, 0x9B, 0x35, 0xBC, 0x82, 0x4C};
constexpr SessionKeys::Key kViewerToAgent = {
    0xB1, 0xA3, 0x7D, 0x77, 0x23, 0xBB, 0x77, 0x56, 0xEE, 0xB6, 0xE5, 0xE1, 0xF5, 0x47, 0xDA, 0x74,
    0x02, 0x4E, 0xDD, 0xD6, 0x10, 0xAF, 0xD1, 0x5D, 0xD6, 0xD6, 0x61, 0x8A, 0x9D, 0x14, 0x53, 0xDE};
constexpr SessionKeys::FingerprintBytes kFingerprint = {0xE7, 0x90, 0xB4, 0x85, 0x9F, 0xFC};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    ByteView in(data, size);
    const auto dir = (in[0] & 1) ? Direction::viewerToAgent : Direction::agentToViewer;
    const bool rawHeader = (in[0] & 2) != 0;
    const std::uint8_t typeByte = in[1];
    const std::uint8_t flags = in[2];
    in = in.subspan(3);

    ByteView header;
    std::array<std::uint8_t, Frame::headerLen> built{};
    if (rawHeader) {
        header = in.first(std::min(in.size(), Frame::headerLen));
        in = in.subspan(header.size());
    } else {
        if (in.size() > Frame::maxPayload) {
            return 0;
        }
        built = Frame::header(msgTypeFromRaw(typeByte).value_or(MsgType::video), flags, in.size());
        header = built;
    }

    SessionKeys keys(kAgentToViewer, kViewerToAgent, kFingerprint);
    try {
        Bytes plain = keys.open(dir, header, in);
        if (plain.size() + 24 != in.size()) {
            std::abort();
        }
        // Accepted once, refused as a replay the second time.
        try {
            keys.open(dir, header, in);
            std::abort();
        } catch (const ProtoError& e) {
            if (e.kind() != ProtoError::Case::replayedSequence) {
                std::abort();
            }
        }
    } catch (const ProtoError&) {
    }
    return 0;
}

// Whole WebSocket messages into the frame codec: either a frame that re-encodes to the same
// bytes (reserved bytes written as zero) or a ProtoError, nothing else.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/proto_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vazodizovo;
    ByteView message(data, size);
    Frame frame;
    try {
        frame = Frame::decode(message);
    } catch (const ProtoError&) {
        return 0;
    }
    Bytes again = frame.encode();
    if (again.size() != size || again[0] != data[0] || again[1] != data[1] || again[2] != 0 ||
        again[3] != 0 || std::memcmp(again.data() + 4, data + 4, size - 4) != 0) {
        std::abort();
    }
    if (frame.msgType == MsgType::ping) {
        try {
            (void)Heartbeat::echo(frame);
        } catch (const ProtoError&) {
            if (frame.payload.size() >= 8) {
                std::abort();
            }
        }
    }
    return 0;
}

// Operator input and media payloads from outside: POINTER, KEY, VIDEO and PING. Decoding either
// fails with ProtoError or gives a value that re-encodes to the input (where the layout is
// canonical); key codes and cleaned names always come out as valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vazodizovo;
    ByteView input(data, size);

    try {
        PointerEvent e = PointerEvent::decode(input);
        if (size != PointerEvent::encodedLen || e.encode() != Bytes(input.begin(), input.end())) {
            std::abort();
        }
    } catch (const ProtoError& e) {
        if (size == PointerEvent::encodedLen || e.kind() != ProtoError::Case::lengthMismatch) {
            std::abort();
        }
    }

    try {
        KeyEvent e = KeyEvent::decode(input);
        if (!text::isValidUTF8(e.code)) {
            std::abort();
        }
        bool canonical = (data[0] <= 1) && text::isValidUTF8(asChars(input.subspan(2)));
        if (canonical && e.encode() != Bytes(input.begin(), input.end())) {
            std::abort();
        }
    } catch (const ProtoError&) {
        if (size >= 2) {
            std::abort();
        }
    }

    try {
        VideoSample s = VideoSample::decode(input);
        bool canonical = data[8] <= 1 && data[9] == 0;
        if (canonical && s.encode() != Bytes(input.begin(), input.end())) {
            std::abort();
        }
    } catch (const ProtoError&) {
        if (size >= VideoSample::headerLen) {
            std::abort();
        }
    }

    Frame ping(MsgType::ping, size > 0 ? data[0] : 0, Bytes(input.begin(), input.end()));
    try {
        (void)Heartbeat::echo(ping);
    } catch (const ProtoError&) {
        if (size >= 8) {
            std::abort();
        }
    }

    std::string shown = text::sanitizedForDisplay(asChars(input), text::kNameNotGiven);
    if (shown.empty() || !text::isValidUTF8(shown) ||
        text::scalarCount(shown) > text::kMaxDisplayScalars) {
        std::abort();
    }
    return 0;
}

// One input through every JSON payload decoder. Each either fails with JSONDecodeError or gives
// a record that survives writing and reading back unchanged.
#include <cstdint>
#include <cstdlib>

#include "core/protocol/hello_payload.hpp"
#include "core/protocol/host_attestation.hpp"
#include "core/protocol/host_error.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/protocol/proto_json.hpp"
#include "core/protocol/relay_payloads.hpp"
#include "core/support/text.hpp"

namespace {

using namespace vazodizovo;

// Decodes `input` as T and returns quietly on any JSONDecodeError. Otherwise the value is encoded
// and decoded again and must compare equal, or the run aborts. Only then is `check` run on the
// first decoded value, so each check sees only records that round-trip.
template <class T, class Check>
void roundTrip(ByteView input, Check check) {
    T value;
    try {
        value = ProtoJSON::decode<T>(input);
    } catch (const JSONDecodeError&) {
        return;
    }
    // Values are compared, not bytes, so input that spells the same record differently (spacing,
    // key order) is not a failure.
    if (!(ProtoJSON::decode<T>(ProtoJSON::encode(value)) == value)) {
        std::abort();
    }
    check(value);
}

// Display text must be valid UTF-8 and hold at most kMaxDisplayScalars scalars.
void checkDisplayText(const std::string& shown) {
    if (!text::isValidUTF8(shown) || text::scalarCount(shown) > text::kMaxDisplayScalars) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    // No extra check, for payloads with nothing beyond the round trip to test.
    auto none = [](const auto&) {};
    roundTrip<HelloPayload>(input, [](const HelloPayload& hello) {
        try {
            (void)hello.mode();
        } catch (const HostError& e) {
            // mode() may throw only when both enrolmentCode and host are set, and then only with
            // exclusiveHelloFields; any other HostError aborts.
            if (!(hello.enrolmentCode && hello.host) ||
                e.kind() != HostError::Case::exclusiveHelloFields) {
                std::abort();
            }
        }
    });
    roundTrip<DisplayDescriptor>(input, none);
    roundTrip<HostAttestation>(input, none);
    roundTrip<SessionPayload>(input, [](const SessionPayload& s) { (void)s.hasWellFormedCode(); });
    roundTrip<PeerPayload>(input, [](const PeerPayload& peer) {
        checkDisplayText(peer.operatorForDisplay());
        // When a reason is given for display it must not be empty, and it obeys the same display
        // limits as the operator name.
        if (auto reason = peer.reasonForDisplay()) {
            if (reason->empty()) {
                std::abort();
            }
            checkDisplayText(*reason);
        }
    });
    roundTrip<MediaConfigPayload>(input, none);
    roundTrip<SetQualityPayload>(input, none);
    roundTrip<StatsPayload>(input, none);
    return 0;
}

// The service's answers to the enrolment requests: whole HTTP responses (status line, headers,
// body) through the completion and withdrawal readers, and bodies through the acceptance decoder.
// Every input either gives a result or fails with EnrolmentFailure; the texts stay valid UTF-8.
#include <cstdint>
#include <cstdlib>

#include "core/identity/enrolment_api_http.hpp"
#include "core/identity/enrolment_records.hpp"
#include "core/support/text.hpp"

namespace {

using namespace vazodizovo;

void checkFailure(const EnrolmentFailure& failure) {
    if (!text::isValidUTF8(failure.description()) || !text::isValidUTF8(failure.clientMessage())) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    try {
        auto acceptance = HTTPEnrolmentAPI::completionFromResponse(input);
        if (ProtoJSON::decode<EnrolmentAcceptance>(ProtoJSON::encode(acceptance)) != acceptance) {
            std::abort();
        }
    } catch (const EnrolmentFailure& failure) {
        checkFailure(failure);
    }
    try {
        HTTPEnrolmentAPI::withdrawalFromResponse(input);
    } catch (const EnrolmentFailure& failure) {
        checkFailure(failure);
    }
    // The same bytes as a body, under the first status byte's reading.
    int status = size > 0 ? 100 + data[0] * 2 : 200;
    for (int s : {200, status}) {
        try {
            HTTPEnrolmentAPI::completionFromAnswer(s, asChars(input));
        } catch (const EnrolmentFailure& failure) {
            checkFailure(failure);
        }
    }
    return 0;
}

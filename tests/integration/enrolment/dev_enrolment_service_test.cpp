// The development relay's judgement of enrolment requests: it must refuse what the service would,
// or the end-to-end tests prove nothing.
#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/random.hpp"
#include "core/identity/enrolment_records.hpp"
#include "core/identity/host_identity.hpp"
#include "tools/dev-relay/enrolment_service.hpp"

namespace vazodizovo {
namespace {

// Each Fixture draws a fresh random session ID, so two fixtures never share a session. Each also
// gets its own in-memory secret store.
struct Fixture {
    std::string sessionID = randomUuid().text();
    std::string code = "555123";
    HostIdentity identity{std::make_shared<InMemorySecretStore>()};

    // The completion repeats the same code, session and forceAllowed that were handed to
    // prepareEnrolment, beside the prepared identity, name and signature. Left unchanged, it is a
    // consistent request the service should accept.
    EnrolmentCompletion completion(bool forceAllowed = false) {
        auto prepared = identity.prepareEnrolment(code, sessionID, forceAllowed, "Poste");
        return {code,      prepared.identity, prepared.name, prepared.signature,
                sessionID, forceAllowed};
    }
};

// The service's handle() takes the request body as text, so the JSON encoding is converted from
// bytes to chars.
std::string body(const EnrolmentCompletion& c) {
    return std::string(asChars(ProtoJSON::encode(c)));
}

// Each case alters one field of an otherwise valid completion. A different code or session yields
// 404. A changed forceAllowed, a changed name or a shortened signature yields 400. Only the
// unaltered completion gets 200.
TEST(DevEnrolmentService, judgesCompletions) {
    struct Case {
        const char* what;
        std::function<void(EnrolmentCompletion&)> change;
        int status;
    };
    const Case cases[] = {
        {"valid", [](EnrolmentCompletion&) {}, 200},
        {"other code", [](EnrolmentCompletion& c) { c.code = "555124"; }, 404},
        {"other session", [](EnrolmentCompletion& c) { c.sessionID = randomUuid().text(); }, 404},
        {"permission changed", [](EnrolmentCompletion& c) { c.forceAllowed = true; }, 400},
        {"name changed", [](EnrolmentCompletion& c) { c.name = "Autre"; }, 400},
        {"signature cut", [](EnrolmentCompletion& c) { c.sig.pop_back(); }, 400},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A new fixture and service per case keeps pins and spent codes from carrying over between
        // cases.
        Fixture f;
        dev::EnrolmentService service;
        service.enrollingSession(f.sessionID, f.code);
        auto c = f.completion();
        k.change(c);
        auto reply = service.handle("POST", dev::EnrolmentService::completePath, body(c), "");
        EXPECT_EQ(reply.status, k.status);
        // A refused completion must leave no pin behind; an accepted one adds exactly one.
        EXPECT_EQ(service.pins().size(), k.status == 200 ? 1u : 0u);
        if (k.status == 200) {
            auto acceptance = ProtoJSON::decode<EnrolmentAcceptance>(asBytes(reply.body));
            EXPECT_TRUE(service.pinned(acceptance.hostID));
            // A code serves once.
            EXPECT_EQ(
                service.handle("POST", dev::EnrolmentService::completePath, body(c), "").status,
                404);
        }
    }
}

TEST(DevEnrolmentService, withdrawalNeedsThePinnedKey) {
    Fixture f;
    dev::EnrolmentService service;
    service.enrollingSession(f.sessionID, f.code);
    auto c = f.completion();
    auto reply = service.handle("POST", dev::EnrolmentService::completePath, body(c), "");
    ASSERT_EQ(reply.status, 200);
    auto hostID = ProtoJSON::decode<EnrolmentAcceptance>(asBytes(reply.body)).hostID;

    // A withdrawal built from another identity's completion, aimed at the pinned host ID, must be
    // refused with 404 and leave the pin in place. Only the withdrawal from the enrolled
    // identity's own completion gets 204 and removes the pin.
    auto other = Fixture().completion();
    auto foreign = EnrolmentWithdrawal::from(other, hostID);
    EXPECT_EQ(service
                  .handle("POST", dev::EnrolmentService::withdrawPath,
                          std::string(asChars(ProtoJSON::encode(foreign))), "")
                  .status,
              404);
    EXPECT_TRUE(service.pinned(hostID));
    auto own = EnrolmentWithdrawal::from(c, hostID);
    EXPECT_EQ(service
                  .handle("POST", dev::EnrolmentService::withdrawPath,
                          std::string(asChars(ProtoJSON::encode(own))), "")
                  .status,
              204);
    EXPECT_FALSE(service.pinned(hostID));
}

}  // namespace
}  // namespace vazodizovo

/*
 * Tests how a captured exception becomes a shared SessionCause and how errors travel inside
 * SessionEvent values. sessionCause keeps a ClientReadableError as the very object held by the
 * exception_ptr, so causeAs can recover its concrete type. Any other input is classified into a
 * SessionEnding. The tests also copy one event into several threads that read the same cause, and
 * check describeError's text for Error, standard and non-exception payloads, along with event
 * equality.
 */
#include "core/runtime/session_event.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/protocol/proto_error.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/tunnel/tunnel_error.hpp"

namespace vazodizovo {
namespace {

// A person-facing error of another layer: its concrete type must survive the trip.
class OtherReadable : public Error, public ClientReadableError {
  public:
    explicit OtherReadable(std::string text) : Error(std::move(text)) {}
    // Gives a different text for each value of the flag, so the test can see which value the cause
    // forwards.
    std::string clientMessage(bool enrolled) const override {
        return enrolled ? "inscrit" : "anonyme";
    }
    std::string technicalDetail() const override { return description(); }
};

TEST(SessionCause, KeepsAReadableErrorItselfAndItsConcreteType) {
    auto error = std::make_exception_ptr(OtherReadable("capture perdue"));
    SessionCause cause = sessionCause(error);
    ASSERT_NE(cause, nullptr);
    const auto* other = causeAs<OtherReadable>(cause);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->description(), "capture perdue");
    // With no argument, the cause is expected to behave as not enrolled and give the anonymous
    // text.
    EXPECT_EQ(cause->clientMessage(), "anonyme");
    EXPECT_EQ(cause->clientMessage(true), "inscrit");
    // A readable error is kept as it is rather than wrapped in a SessionEnding, so this cast must
    // fail.
    EXPECT_EQ(causeAs<SessionEnding>(cause), nullptr);
    // The same object, not a copy: the cause shares the exception's lifetime.
    EXPECT_EQ(sessionCause(error).get(), cause.get());
    // Once the only exception_ptr is dropped, the cause must still be usable, because it shares
    // ownership of the thrown object.
    error = nullptr;
    EXPECT_EQ(cause->technicalDetail(), "capture perdue");

    // A thrown SessionEnding comes back as that same ending and is not reclassified.
    auto ending = sessionCause(std::make_exception_ptr(SessionEnding::consentTimedOut()));
    ASSERT_NE(causeAs<SessionEnding>(ending), nullptr);
    EXPECT_EQ(*causeAs<SessionEnding>(ending), SessionEnding::consentTimedOut());
}

TEST(SessionCause, ClassifiesEverythingElse) {
    // Each row pairs an input with the ending it must map to: no exception is a normal end, and a
    // protocol AEAD failure keeps its description. Any other std::exception puts its what() text
    // into unknown.
    const std::pair<std::exception_ptr, SessionEnding> rows[] = {
        {nullptr, SessionEnding::normal()},
        {std::make_exception_ptr(TunnelError::closed(4001, std::nullopt)),
         SessionEnding::closedByOperator()},
        {std::make_exception_ptr(ProtoError::aead()),
         SessionEnding::securityRefused(ProtoError::aead().description())},
        {std::make_exception_ptr(NetworkError("délai dépassé")), SessionEnding::networkLost()},
        {std::make_exception_ptr(std::logic_error("oups")), SessionEnding::unknown("oups")},
    };
    for (const auto& [error, expected] : rows) {
        SessionCause cause = sessionCause(error);
        const auto* ending = causeAs<SessionEnding>(cause);
        ASSERT_NE(ending, nullptr);
        EXPECT_EQ(*ending, expected);
    }
}

TEST(SessionCause, SharedAcrossThreads) {
    SessionEvent event = events::SessionEnded{
        sessionCause(std::make_exception_ptr(SessionEnding::unknown("u"))), true, false};
    std::vector<std::thread> readers;
    std::vector<std::string> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread captures its own copy of the variant, so all copies share one cause object
        // that is read concurrently. Only thread i writes seen[i], so the vector needs no lock.
        readers.emplace_back([&, i, copy = event] {
            seen[i] = std::get<events::SessionEnded>(copy).cause->technicalDetail();
        });
    }
    for (auto& t : readers) {
        t.join();
    }
    for (const auto& s : seen) {
        EXPECT_EQ(s, "cause non reconnue : u");
    }
}

TEST(SessionEvent, CarriesErrorsWithTheirDescription) {
    auto error = std::make_exception_ptr(ProtoError::shortFrame());
    SessionEvent event = events::FrameIgnored{MsgType::key, error};
    const auto& ignored = std::get<events::FrameIgnored>(event);
    EXPECT_EQ(ignored.type, MsgType::key);
    EXPECT_EQ(describeError(ignored.error), ProtoError::shortFrame().description());
    EXPECT_EQ(describeError(std::make_exception_ptr(std::runtime_error("x"))), "x");
    // A thrown int has no what(), so a fixed fallback text is expected; a null pointer gives an
    // empty string.
    EXPECT_EQ(describeError(std::make_exception_ptr(7)), "erreur sans description");
    EXPECT_EQ(describeError(nullptr), "");

    // Events compare by alternative and field values: equal fields compare equal, while a
    // different field or a different alternative does not.
    EXPECT_EQ(SessionEvent(events::QualityAdjusted{1000000, 15}),
              SessionEvent(events::QualityAdjusted{1000000, 15}));
    EXPECT_NE(SessionEvent(events::QualityAdjusted{1000000, 15}),
              SessionEvent(events::QualityAdjusted{1000000, 30}));
    EXPECT_NE(SessionEvent(events::SharingStarted{}), SessionEvent(events::LinkRestored{}));
}

}  // namespace
}  // namespace vazodizovo

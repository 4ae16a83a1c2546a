/*
 * Drives the agent runtime end to end through fakes. A scripted transport stands in for the relay,
 * and a viewer keypair seals and opens frames as the far side does. Fake capture, encoder,
 * clipboard, poster, clock and retry scheduler record what the runtime touched. Each test calls
 * make to build a runtime, then joined or sharing to walk it through HELLO, SESSION, PEER and
 * consent, and reads outcomes from an EventLog filled from the runtime's threads. TearDown closes
 * the tunnel and drains background work before the fixture is destroyed.
 */
#include "core/runtime/agent_runtime.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/crypto/random.hpp"
#include "core/identity/host_attestation_verifier.hpp"
#include "core/identity/host_identity.hpp"
#include "core/identity/secret_store.hpp"
#include "core/input/input_error.hpp"
#include "core/media/capture_error.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/support/base64url.hpp"
#include "core/support/uuid.hpp"
#include "core/tunnel/tunnel_error.hpp"
#include "tests/support/fake_capture.hpp"
#include "tests/support/fake_clipboard.hpp"
#include "tests/support/fake_encoder.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/manual_retry_scheduler.hpp"
#include "tests/support/recording_poster.hpp"
#include "tests/support/scripted_transport.hpp"

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;
using testing::ManualKeepAliveClock;
using testing::ManualRetryScheduler;
using testing::ScriptedTransport;
using testing::ScriptedTransportFactory;

// Everything the runtime presented, in order.
class EventLog {
  public:
    // Pushed from whichever thread the runtime presents on. The notify comes after the lock is
    // released, so waiters wake without contending for it.
    void push(const SessionEvent& e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        }
        changed_.notify_all();
    }
    // Keeps only the events holding alternative T, in presentation order, as copies.
    template <class T>
    std::vector<T> all() const {
        std::vector<T> out;
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (auto p = std::get_if<T>(&e)) {
                out.push_back(*p);
            }
        }
        return out;
    }
    // Waits until at least count events of type T exist and returns the count-th one; for example,
    // count 2 returns the second CaptureStarted even if a third has arrived. The predicate rescans
    // the whole log on each wake, so events pushed before the call count too. Returns nullopt on
    // timeout.
    template <class T>
    std::optional<T> waitFor(std::size_t count = 1, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        std::optional<T> found;
        changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& e : events_) {
                if (auto p = std::get_if<T>(&e); p && ++n == count) {
                    found = *p;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Returns a copy taken under the lock, so callers can index it while the runtime keeps
    // pushing.
    std::vector<SessionEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SessionEvent> events_;
};

// Gives the index of the first event of type T, or -1 when there is none. Comparing two indices
// checks their order.
template <class T>
std::ptrdiff_t indexOf(const std::vector<SessionEvent>& events) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (std::holds_alternative<T>(events[i])) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

// Point and pixel sizes are equal, which gives the scale 1.0 seen in HELLO. originX places a
// display to the right of another: display 1 at 800 covers x 800 to 1439.
DisplayInfo display(int id, int w, int h, std::string name, int originX = 0) {
    DisplayInfo d;
    d.id = id;
    d.cgDisplayID = 10 + id;
    d.pixelWidth = d.pointWidth = w;
    d.pixelHeight = d.pointHeight = h;
    d.originX = originX;
    d.name = std::move(name);
    return d;
}

// A SESSION frame as the relay sends it, with expiry 600 and code 123456 by default;
// SessionCodeReady must echo both.
Frame sessionFrame(const std::string& id, const std::string& code = "123456") {
    SessionPayload s;
    s.sessionID = id;
    s.code = code;
    s.expiresIn = 600;
    return Frame(MsgType::session, 0, ProtoJSON::encode(s));
}

// Rethrows the stored exception and catches it as E to test its dynamic type; any other type gives
// nullopt.
template <class E>
std::optional<E> errorAs(const ErrorPtr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// By default: two displays, the first 800×600 at x 0 and shared at start; no identity and no
// reconnection; a consent handler is installed.
struct RuntimeSetup {
    std::vector<DisplayInfo> displays = {display(0, 800, 600, "Écran externe 1"),
                                         display(1, 640, 480, "Écran externe 2", 800)};

    int initialDisplay = 0;
    bool withIdentity = false;
    bool enrolled = false;
    bool forceAllowed = false;
    std::optional<std::string> enrolmentCode;
    bool withRetry = false;
    bool consentHandler = true;
    BackgroundRunner runAsync;  // none: the runtime's own thread
};

// The runtime's thread, with a gate: while held, work waits, in order, until released.
class GatedRunner : public std::enable_shared_from_this<GatedRunner> {
  public:
    // The returned runner holds a shared_ptr to the gate, so the gate lives as long as the runtime
    // keeps the runner. Work submitted while held is queued instead of started.
    BackgroundRunner runner() {
        return [self = shared_from_this()](std::function<void()> work) {
            std::lock_guard lock(self->mutex_);
            if (self->held_) {
                self->waiting_.push_back(std::move(work));
            } else {
                runInBackground(std::move(work));
            }
        };
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }
    // Queued work is handed to runInBackground under the lock, in submission order, so work
    // arriving meanwhile is handed over only after the queued items.
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        for (auto& work : waiting_) {
            runInBackground(std::move(work));
        }
        waiting_.clear();
    }

  private:
    std::mutex mutex_;
    bool held_ = false;
    std::vector<std::function<void()>> waiting_;
};

// Builds a RuntimeSetup from the defaults plus one change, so test cases can be written inline.
RuntimeSetup setup(const std::function<void(RuntimeSetup&)>& change) {
    RuntimeSetup s;
    change(s);
    return s;
}

class AgentRuntimeTest : public ::testing::Test {
  public:
    // Rebuilds every dependency, so make can be called again for another case within one test. The
    // event log is not replaced here, so looped cases replace log themselves before calling make.
    void make(RuntimeSetup setup = {}) {
        store.reset();
        identity.reset();
        captures = test::FakeCaptureFactory{};
        // Enrolled implies an identity. Enrolment writes the record to the in-memory store before
        // the runtime sees it, with a fresh host ID that the attestation check later parses.
        if (setup.withIdentity || setup.enrolled) {
            store = std::make_shared<InMemorySecretStore>();
            identity = std::make_shared<HostIdentity>(store);
            if (setup.enrolled) {
                hostID = randomUuid().text();
                identity->enrol(hostID, std::string("t-1"), std::string("Société Exemple"),
                                "Poste de Lou", setup.forceAllowed);
            }
        }
        retry = std::make_shared<ManualRetryScheduler>();
        AgentRuntime::Options o;
        o.url = "ws://relay.test/ws/agent";
        o.displays = setup.displays;
        o.initialDisplay = setup.initialDisplay;
        o.maxWidth = 1920;
        o.maxFPS = 30;
        o.maxBitrate = 4000000;
        o.identity = identity;
        o.enrolmentCode = setup.enrolmentCode;
        Backoff backoff;
        // Without jitter the retry delays are deterministic, so the first one can be asserted
        // exactly.
        backoff.jitter = Backoff::noJitter;
        o.reconnection = setup.withRetry ? AgentRuntime::Reconnection::custom(retry, backoff)
                                         : AgentRuntime::Reconnection::never();
        // The lambda copies the log pointer as it is at make time, so replacing log afterwards
        // would not redirect events.
        o.present = [log = log](const SessionEvent& e) { log->push(e); };
        o.transport = transports.factory();
        o.makeEncoder = [](H264Encoder::Settings s, H264Encoder::SampleHandler h) {
            return std::shared_ptr<H264Encoder>(
                std::make_shared<test::FakeH264Encoder>(s, std::move(h)));
        };
        // Records the geometry each time the runtime builds an injector. The first one already
        // exists after make, as the first test checks before start.
        o.makeInjector = [this](const PointerGeometry& g) {
            geometry = g;
            return std::make_shared<InputInjector>(g, poster);
        };
        o.clipboard = std::make_shared<ClipboardGuard>(board);
        o.makeCapture = captures.factory();
        o.keepAliveClock = std::make_shared<ManualKeepAliveClock>();
        // The runtime reads uptime through this lambda, so a test moves time by storing into
        // uptimeNow, which is atomic because the runtime's thread reads it.
        o.uptime = [this] { return uptimeNow.load(); };
        if (setup.runAsync) {
            o.runAsync = setup.runAsync;
        }
        runtime = AgentRuntime::create(std::move(o));
        // Without a handler the runtime reports that no consent interface exists;
        // ConsentPathsWithoutAnAnswer depends on that.
        if (setup.consentHandler) {
            runtime->setOnConsentRequested([this](const std::string& words) {
                std::lock_guard lock(mutex);
                consentWords.push_back(words);
            });
        }
    }

    std::shared_ptr<ScriptedTransport> link() { return transports.latest(); }

    // Waits for the first frame sent on the given or latest connection and decodes it; these tests
    // take that first frame as HELLO.
    HelloPayload hello(std::optional<std::size_t> attempt = std::nullopt) {
        auto t = attempt ? transports.at(*attempt) : link();
        EXPECT_TRUE(t->waitForSent(1));
        return ProtoJSON::decode<HelloPayload>(t->sentFrames().at(0).payload);
    }

    // SESSION then PEER from the relay; the viewer's keys are ready afterwards.
    void joined(bool forced = false, std::optional<std::string> reason = std::nullopt) {
        // Starts the runtime only while idle, so joined also works after a reconnection, when the
        // new link is already open.
        if (runtime->tunnel()->state() == VaviriTunnel::State::idle) {
            runtime->start();
        }
        auto t = link();
        ASSERT_TRUE(t->waitForSent(1));
        // A fresh session ID each time. The viewer keys derive from the agent's HELLO public key
        // and this ID, so frames sealed by either side open on the other.
        sessionID = randomUuid().text();
        ASSERT_TRUE(t->deliverFrame(sessionFrame(sessionID)));
        ASSERT_TRUE(t->waitForReceive());
        auto agentKey = base64url::decode(
            ProtoJSON::decode<HelloPayload>(t->sentFrames().at(0).payload).pubkey);
        viewerKeys = viewer.derive(*agentKey, std::string_view(sessionID));
        // Frame 0 is the plaintext HELLO, so received() begins opening at index 1.
        opened = 1;
        PeerPayload p;
        p.sessionID = sessionID;
        p.pubkey = viewer.publicKeyBase64URL();
        // The name carries a zero-width space that must not reach the person: OperatorAnnounced
        // reports Camille.
        p.operatorName = "Camille\u200B";
        p.forced = forced;
        p.reason = reason;
        ASSERT_TRUE(t->deliverFrame(Frame(MsgType::peer, 0, ProtoJSON::encode(p))));
    }

    // Reaches sharing the way a person does: join, wait for the operator, confirm the words, then
    // wait for capture.
    void sharing() {
        joined();
        ASSERT_TRUE(log->waitFor<events::OperatorAnnounced>());
        runtime->confirmFingerprint();
        ASSERT_TRUE(log->waitFor<events::CaptureStarted>());
    }

    // Sealed in the viewer-to-agent direction, so the runtime opens it as coming from the viewer.
    void fromViewer(MsgType type, ByteView plain) {
        ASSERT_TRUE(link()->waitForReceive());
        ASSERT_TRUE(link()->deliverFrame(
            viewerKeys->sealedFrame(type, 0, Direction::viewerToAgent, plain)));
    }

    // Sealed frames the agent sent since the last call, opened as the viewer does.
    std::vector<std::pair<MsgType, Bytes>> received() {
        std::vector<std::pair<MsgType, Bytes>> out;
        auto frames = link()->sentFrames();
        // opened moves past every frame, plain or encrypted, so each call returns only new sealed
        // frames and skips plain ones.
        for (; opened < frames.size(); ++opened) {
            const auto& f = frames[opened];
            if (isEncrypted(f.msgType)) {
                out.emplace_back(f.msgType, viewerKeys->openedPayload(f, Direction::agentToViewer));
            }
        }
        return out;
    }

    // Waits for the runtime's thread to have handled everything queued so far.
    void settle() {
        std::this_thread::sleep_for(30ms);
        waitForBackgroundTasks();
    }

    // Closing again is harmless after a test has closed, because once closed, waits return at
    // once.
    void TearDown() override {
        if (runtime) {
            runtime->tunnel()->close();
            runtime->waitUntilClosed(5s);
            waitForBackgroundTasks();
        }
    }

    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    ScriptedTransportFactory transports;
    test::FakeCaptureFactory captures;
    std::shared_ptr<test::RecordingPoster> poster = std::make_shared<test::RecordingPoster>();
    std::shared_ptr<test::FakeClipboard> board = std::make_shared<test::FakeClipboard>();
    std::shared_ptr<InMemorySecretStore> store;
    std::shared_ptr<HostIdentity> identity;
    std::shared_ptr<ManualRetryScheduler> retry;
    // Starts at 100 s so tests can step uptime forward from a known value, as the throttling test
    // does from 100 to 130.
    std::atomic<double> uptimeNow{100.0};
    std::string hostID;
    PointerGeometry geometry;
    std::shared_ptr<AgentRuntime> runtime;
    Keypair viewer;
    std::string sessionID;
    std::shared_ptr<SessionKeys> viewerKeys;
    std::size_t opened = 0;
    std::mutex mutex;
    std::vector<std::string> consentWords;
};

// The anonymous path: HELLO carries no attestation and no enrolment code, SESSION yields the code,
// PEER yields the operator, and nothing is captured until the words are confirmed.
TEST_F(AgentRuntimeTest, AnonymousSessionFromCodeToSharing) {
    make();
    EXPECT_EQ(geometry, (PointerGeometry{800, 600, 0, 0}));
    runtime->start();
    auto h = hello();
    EXPECT_EQ(h.agentVersion, "0.1.0");
    EXPECT_EQ(h.platform, "macos");
    EXPECT_FALSE(h.host);
    EXPECT_FALSE(h.enrolmentCode);
    ASSERT_EQ(h.displays.size(), 2u);
    // Display 1 is described by id, pixel size, scale 1.0 and name; its originX is not part of the
    // descriptor.
    EXPECT_EQ(h.displays[1], (DisplayDescriptor{1, 640, 480, 1.0, "Écran externe 2"}));

    joined();
    auto code = log->waitFor<events::SessionCodeReady>();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, (events::SessionCodeReady{"123456", 600, sessionID}));
    auto op = log->waitFor<events::OperatorAnnounced>();
    ASSERT_TRUE(op);
    EXPECT_EQ(op->name, "Camille");  // cleaned for display
    settle();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(consentWords.size(), 1u);
        // The consent handler receives exactly the tunnel's fingerprint, so the person compares
        // the words the tunnel computed.
        EXPECT_EQ(consentWords[0], runtime->tunnel()->snapshot().fingerprint);
    }
    EXPECT_TRUE(captures.made().empty());  // nothing before consent

    runtime->confirmFingerprint();
    ASSERT_TRUE(log->waitFor<events::CaptureStarted>());
    captures.last()->deliver(1'000'000);
    captures.last()->deliver(2'000'000);
    ASSERT_TRUE(log->waitFor<events::MediaConfigSent>());
    // Four sent frames leave room for HELLO, MEDIA_CONFIG and two samples. received() skips the
    // plain HELLO, so the config comes first and a keyframe follows.
    ASSERT_TRUE(link()->waitForSent(4));
    auto frames = received();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].first, MsgType::mediaConfig);
    EXPECT_EQ(frames[1].first, MsgType::video);
    EXPECT_TRUE(VideoSample::decode(frames[1].second).isKeyframe);
    auto ev = log->events();
    // SharingStarted must be presented before CaptureStarted.
    EXPECT_LT(indexOf<events::SharingStarted>(ev), indexOf<events::CaptureStarted>(ev));
}

TEST_F(AgentRuntimeTest, HelloCarriesTheModeOfTheHost) {
    // Enrolling: the code goes in HELLO, nothing else.
    make(setup([](RuntimeSetup& s) { s.enrolmentCode = "654321"; }));
    runtime->start();
    // hello() only ever decodes the first frame of the link, so the two calls read the same HELLO.
    EXPECT_EQ(hello().enrolmentCode, std::optional<std::string>("654321"));
    EXPECT_FALSE(hello().host);
    // This runtime is closed here because make replaces it and TearDown closes only the last one.
    runtime->tunnel()->close();

    // An identity that is not enrolled: anonymous.
    make(setup([](RuntimeSetup& s) { s.withIdentity = true; }));
    runtime->start();
    EXPECT_FALSE(hello().host);
    EXPECT_FALSE(runtime->enrolled());
}

// An enrolled host signs every HELLO, binding its identity key, the host ID and this connection's
// key, checked against the current time. After a network loss the runtime must restore the
// machine, stop media, wait for the scheduled retry and attest again with a new key and nonce.
TEST_F(AgentRuntimeTest, EnrolledHostAttestsEachConnectionAndReconnects) {
    make(setup([](RuntimeSetup& s) {
        s.enrolled = true;
        s.withRetry = true;
    }));
    ASSERT_TRUE(runtime->enrolled());
    runtime->start();
    auto first = hello(0);
    ASSERT_TRUE(first.host);
    auto record = identity->state().record();
    // Verifies with the stored identity public key, the host ID's bytes and the HELLO's own public
    // key, so an attestation is valid only for the key of its own connection.
    auto check = [&](const HelloPayload& h) {
        auto fields = HostAttestationFields::decode(*h.host);
        auto identityKey = base64url::decodeStrict(record->pubkey);
        auto key = base64url::decode(h.pubkey);
        return HostAttestationVerifier::verify(fields, *identityKey, Uuid::parse(hostID)->bytes,
                                               *key, static_cast<std::int64_t>(std::time(nullptr)));
    };
    EXPECT_EQ(check(first), HostAttestationVerifier::Outcome::valid);

    joined();
    auto waiting = log->waitFor<events::EnrolledHostWaiting>();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->tenant, "Société Exemple");
    EXPECT_EQ(waiting->hostName, std::optional<std::string>("Poste de Lou"));
    // An enrolled host is announced as waiting under its tenant and name, with no session code.
    EXPECT_TRUE(log->all<events::SessionCodeReady>().empty());
    runtime->confirmFingerprint();
    ASSERT_TRUE(log->waitFor<events::CaptureStarted>());
    // The secure-input probe runs only while the screen is shared.
    EXPECT_EQ(poster->sharingChanges(), std::vector<bool>{true});
    // A key pressed and never released must be released by restoration when the link drops:
    // releasedKeys is 1.
    fromViewer(MsgType::key, KeyEvent{true, {}, "KeyA"}.encode());
    ASSERT_TRUE(link()->waitForReceive());
    settle();

    // The network drops: machine restored, media stopped, a new HELLO later.
    auto capture = captures.last();
    link()->fail(std::make_exception_ptr(NetworkError("connexion perdue")));
    auto lost = log->waitFor<events::LinkLost>();
    ASSERT_TRUE(lost);
    // First loss: attempt 1, retry in 1.0 s from the jitter-free backoff.
    EXPECT_EQ(lost->attempt, 1);
    EXPECT_EQ(lost->retryIn, 1.0);
    EXPECT_TRUE(causeAs<SessionEnding>(lost->cause));
    EXPECT_EQ(causeAs<SessionEnding>(lost->cause)->kind(), SessionEnding::Case::networkLost);
    auto restored = log->waitFor<events::MachineRestored>();
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->releasedKeys, 1);
    settle();
    EXPECT_TRUE(capture->stopped());
    EXPECT_FALSE(runtime->media()->running());
    EXPECT_EQ(poster->sharingChanges(), (std::vector<bool>{true, false}));

    // The manual scheduler runs the pending retry only when fired, so the new connection appears
    // as transport 1.
    ASSERT_TRUE(retry->fire());
    auto second = hello(1);
    ASSERT_TRUE(second.host);
    EXPECT_NE(second.pubkey, first.pubkey);
    EXPECT_NE(second.host->nonce, first.host->nonce);
    EXPECT_EQ(check(second), HostAttestationVerifier::Outcome::valid);
    std::size_t before = captures.made().size();
    joined();
    ASSERT_TRUE(log->waitFor<events::LinkRestored>());
    settle();
    EXPECT_EQ(captures.made().size(), before);  // media waits for consent again
    runtime->confirmFingerprint();
    // count 2 waits for the second CaptureStarted, since the first is still in the log.
    ASSERT_TRUE(log->waitFor<events::CaptureStarted>(2));
    runtime->tunnel()->close();
    ASSERT_TRUE(runtime->waitUntilClosed(5s));
    // Secure-input probing is switched on and off once per shared connection.
    EXPECT_EQ(poster->sharingChanges(), (std::vector<bool>{true, false, true, false}));
}

// A forced PEER skips the words only on an enrolled host that allows it. Otherwise the runtime
// refuses with close code 4400 and a securityRefused ending and captures nothing. No case asks for
// consent.
TEST_F(AgentRuntimeTest, ForcedPeer) {
    struct Case {
        const char* name;
        RuntimeSetup setup;
        bool allowed;
        bool enrolled;
    } cases[] = {
        {"enrolled, allowed", setup([](RuntimeSetup& s) {
             s.enrolled = true;
             s.forceAllowed = true;
         }),
         true, true},
        {"enrolled, forbidden", setup([](RuntimeSetup& s) { s.enrolled = true; }), false, true},
        {"no identity", {}, false, false},
    };
    for (auto& c : cases) {
        // A new log before make, because make's present callback keeps the log pointer it sees.
        log = std::make_shared<EventLog>();
        make(c.setup);
        joined(true, std::string("Panne urgente"));
        if (c.allowed) {
            auto started = log->waitFor<events::ForcedSessionStarted>();
            ASSERT_TRUE(started) << c.name;
            EXPECT_EQ(started->reason, std::optional<std::string>("Panne urgente"));
            ASSERT_TRUE(log->waitFor<events::CaptureStarted>()) << c.name;
            EXPECT_EQ(runtime->tunnel()->consent(), VaviriTunnel::Consent::forced);
            runtime->tunnel()->close();
        } else {
            auto refused = log->waitFor<events::ForcedSessionRefused>();
            ASSERT_TRUE(refused) << c.name;
            EXPECT_EQ(refused->enrolled, c.enrolled) << c.name;
            ASSERT_TRUE(runtime->waitUntilClosed(5s)) << c.name;
            auto cancels = link()->cancels();
            ASSERT_EQ(cancels.size(), 1u);
            EXPECT_EQ(cancels[0].code, 4400) << c.name;
            auto ending = errorAs<SessionEnding>(runtime->closeCause());
            ASSERT_TRUE(ending);
            EXPECT_EQ(ending->kind(), SessionEnding::Case::securityRefused);
            EXPECT_EQ(ending->detail(),
                      "séance annoncée « forcée » alors que ce poste ne l'autorise pas");
            EXPECT_TRUE(captures.made().empty()) << c.name;
        }
        {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(consentWords.empty()) << c.name;
        }
        // Waited for here because the next make replaces runtime and TearDown covers only the last
        // one.
        runtime->waitUntilClosed(5s);
        waitForBackgroundTasks();
    }
}

// Before consent, input, clipboard, display and quality frames each give one
// FrameIgnoredBeforeConsent, in arrival order. REQ_KEYFRAME gives none and finds no capture to act
// on.
TEST_F(AgentRuntimeTest, OperatorMessagesWaitForConsent) {
    make();
    joined();
    ASSERT_TRUE(log->waitFor<events::OperatorAnnounced>());
    PointerEvent move{100, 200, {}, PointerEvent::Action::move(), 0, 0};
    for (auto [type, plain] : std::vector<std::pair<MsgType, Bytes>>{
             {MsgType::pointer, move.encode()},
             {MsgType::key, KeyEvent{true, {}, "KeyA"}.encode()},
             {MsgType::clipboard, toBytes("texte")},
             {MsgType::setDisplay, Bytes{1}},
             {MsgType::setQuality, ProtoJSON::encode(SetQualityPayload{1000000, 10})},
             {MsgType::reqKeyframe, Bytes{}},
         }) {
        fromViewer(type, plain);
    }
    ASSERT_TRUE(link()->waitForReceive());
    settle();
    auto ignored = log->all<events::FrameIgnoredBeforeConsent>();
    std::vector<MsgType> types;
    for (auto& e : ignored) {
        types.push_back(e.type);
    }
    EXPECT_EQ(types, (std::vector<MsgType>{MsgType::pointer, MsgType::key, MsgType::clipboard,
                                           MsgType::setDisplay, MsgType::setQuality}));
    EXPECT_TRUE(poster->posted().empty());
    EXPECT_EQ(board->writes(), 0);
    EXPECT_TRUE(log->all<events::QualityAdjusted>().empty());
    EXPECT_TRUE(captures.made().empty());  // REQ_KEYFRAME passes, with nothing to do
}

TEST_F(AgentRuntimeTest, DispatchAfterConsent) {
    make();
    sharing();
    // x 65535, the far end of the pointer range, maps to 799, the last pixel of the 800-wide
    // shared display.
    PointerEvent move{65535, 0, {}, PointerEvent::Action::move(), 0, 0};
    fromViewer(MsgType::pointer, move.encode());
    fromViewer(MsgType::clipboard, toBytes("bonjour"));
    // One byte over the limit: it is rejected and the rejection carries that size.
    fromViewer(MsgType::clipboard, Bytes(ClipboardGuard::maxBytes + 1, 'a'));
    fromViewer(MsgType::setQuality, ProtoJSON::encode(SetQualityPayload{1000000, 0}));
    // Frames are handled in order, and the valid switch to display 1 comes last, so waiting for
    // DisplayChanged means every earlier frame has been dispatched.
    fromViewer(MsgType::setDisplay, Bytes{});   // ignored
    fromViewer(MsgType::setDisplay, Bytes{7});  // unknown
    fromViewer(MsgType::stats, ProtoJSON::encode(StatsPayload{}));
    fromViewer(MsgType::mediaConfig, Bytes{1});
    // A one-byte key and truncated JSON are malformed, and each gives FrameIgnored with its type.
    fromViewer(MsgType::key, Bytes{1});  // too short
    fromViewer(MsgType::setQuality, toBytes("{"));
    fromViewer(MsgType::setDisplay, Bytes{1});
    ASSERT_TRUE(log->waitFor<events::DisplayChanged>());
    settle();

    ASSERT_EQ(poster->posted().size(), 1u);
    auto mouse = std::get<MouseEvent>(poster->posted()[0]);
    EXPECT_EQ(mouse.point.x, 799);  // last pixel of the shared display
    EXPECT_EQ(board->content().items.empty(), false);
    EXPECT_EQ(log->all<events::ClipboardRejected>(),
              (std::vector<events::ClipboardRejected>{
                  {std::int64_t(ClipboardGuard::maxBytes + 1), 262144}}));
    EXPECT_EQ(log->all<events::QualityAdjusted>(),
              (std::vector<events::QualityAdjusted>{{1000000, 0}}));
    EXPECT_EQ(log->all<events::UnknownDisplay>(), (std::vector<events::UnknownDisplay>{{7}}));
    EXPECT_EQ(log->all<events::UnexpectedEncryptedType>(),
              (std::vector<events::UnexpectedEncryptedType>{{MsgType::mediaConfig}}));
    auto ignored = log->all<events::FrameIgnored>();
    ASSERT_EQ(ignored.size(), 2u);
    EXPECT_EQ(ignored[0].type, MsgType::key);
    EXPECT_EQ(ignored[1].type, MsgType::setQuality);
    EXPECT_EQ(log->all<events::DisplayChanged>(),
              (std::vector<events::DisplayChanged>{{"Écran externe 2"}}));
    EXPECT_EQ(runtime->media()->currentDisplay().id, 1);
    // The injector follows the shared display.
    fromViewer(MsgType::pointer, move.encode());
    settle();
    ASSERT_EQ(poster->posted().size(), 2u);
    // After the switch, the same x 65535 reaches 800 + 639, the last pixel of display 1, which
    // starts at 800 and is 640 wide.
    EXPECT_EQ(std::get<MouseEvent>(poster->posted()[1]).point.x, 800 + 639);
}

// Refusal notices are throttled and carry how many were held back. Ten refusals at 100 to 109 s
// give one notice with 0; the one at 130 s, 30 s after the first, gives one with the nine held
// back.
TEST_F(AgentRuntimeTest, RefusalsAreThrottledWithTheirCounts) {
    make();
    sharing();
    poster->setAccessibilityGranted(false);
    // Ten refusals within 30 s, then one 30 s after the first.
    for (int i = 0; i < 10; ++i) {
        uptimeNow = 100.0 + i;
        fromViewer(MsgType::key, KeyEvent{true, {}, "KeyA"}.encode());
        settle();
    }
    uptimeNow = 130.0;
    fromViewer(MsgType::key, KeyEvent{true, {}, "KeyA"}.encode());
    settle();
    EXPECT_EQ(log->all<events::AccessibilityMissing>(),
              (std::vector<events::AccessibilityMissing>{{0}, {9}}));

    poster->setAccessibilityGranted(true);
    poster->setSecureInput(true);
    // Four keys blocked by secure input, spread over 10 s, give exactly two notices.
    for (double at : {200.0, 203.0, 207.0, 210.0}) {
        uptimeNow = at;
        fromViewer(MsgType::key, KeyEvent{true, {}, "KeyB"}.encode());
        settle();
    }
    EXPECT_EQ(log->all<events::SecureInputBlockingKeyboard>().size(), 2u);

    poster->setSecureInput(false);
    // A key name the injector does not know is reported by its name.
    fromViewer(MsgType::key, KeyEvent{true, {}, "NoSuchKey"}.encode());
    settle();
    EXPECT_EQ(log->all<events::UnknownKeyIgnored>(),
              (std::vector<events::UnknownKeyIgnored>{{"NoSuchKey"}}));
}

// Refusing the words closes with 4403 and fingerprint_rejected, sends no sealed frame, and ends as
// a failure with exit code 1. A confirmation after that is only logged as answered after close.
TEST_F(AgentRuntimeTest, RefusingTheWordsClosesWith4403AndNothingIsShared) {
    make();
    joined();
    ASSERT_TRUE(log->waitFor<events::OperatorAnnounced>());
    runtime->refuseFingerprint();
    ASSERT_TRUE(runtime->waitUntilClosed(5s));
    ASSERT_TRUE(log->waitFor<events::SessionEnded>());
    EXPECT_EQ(log->all<events::FingerprintRefused>().size(), 1u);
    ASSERT_EQ(link()->cancels().size(), 1u);
    EXPECT_EQ(link()->cancels()[0].code, 4403);
    EXPECT_EQ(link()->cancels()[0].reason, std::optional<std::string>("fingerprint_rejected"));
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(captures.made().empty());
    EXPECT_EQ(runtime->exitCode(), 1);
    auto ended = log->all<events::SessionEnded>()[0];
    EXPECT_TRUE(ended.failed);
    EXPECT_EQ(causeAs<SessionEnding>(ended.cause)->kind(),
              SessionEnding::Case::fingerprintRejected);

    // Accepting afterwards changes nothing.
    runtime->confirmFingerprint();
    EXPECT_EQ(log->all<events::ConsentAnsweredAfterClose>(),
              (std::vector<events::ConsentAnsweredAfterClose>{{false}}));
    EXPECT_TRUE(log->all<events::SharingStarted>().empty());
}

// While sharing, both refuseFingerprint and a signal close as the person's stop: 4002
// client_closed, not a refusal. Restoration releases the held Shift and brings back the person's
// own clipboard text, with exit code 0.
TEST_F(AgentRuntimeTest, StopWhileSharingClosesAsStoppedFromThisMachine) {
    struct Case {
        const char* name;
        bool bySignal;
    } cases[] = {{"stop button", false}, {"signal", true}};
    for (const auto& c : cases) {
        log = std::make_shared<EventLog>();
        // The board holds the person's text before make, since make hands the runtime the board
        // current at that time.
        board = std::make_shared<test::FakeClipboard>();
        board->setText(std::string("à moi"));
        make();
        sharing();
        fromViewer(MsgType::clipboard, toBytes("de l'opérateur"));
        fromViewer(MsgType::key, KeyEvent{true, {}, "ShiftLeft"}.encode());
        settle();
        auto capture = captures.last();
        if (c.bySignal) {
            runtime->terminateForSignal();
        } else {
            runtime->refuseFingerprint();
        }
        ASSERT_TRUE(runtime->waitUntilClosed(5s)) << c.name;
        auto cancels = link()->cancels();
        ASSERT_EQ(cancels.size(), 1u) << c.name;
        EXPECT_EQ(cancels[0].code, 4002) << c.name;
        EXPECT_EQ(cancels[0].reason, std::optional<std::string>("client_closed"));
        EXPECT_TRUE(log->all<events::FingerprintRefused>().empty()) << c.name;
        auto restored = log->all<events::MachineRestored>();
        ASSERT_FALSE(restored.empty()) << c.name;
        EXPECT_EQ(restored[0], (events::MachineRestored{1, true})) << c.name;
        EXPECT_EQ(board->readString(), std::optional<std::string>("à moi"));
        EXPECT_TRUE(capture->stopped()) << c.name;
        auto ended = log->all<events::SessionEnded>();
        ASSERT_EQ(ended.size(), 1u) << c.name;
        EXPECT_EQ(causeAs<SessionEnding>(ended[0].cause)->kind(),
                  SessionEnding::Case::closedByClient)
            << c.name;
        // The person's own stop is no failure.
        EXPECT_FALSE(ended[0].failed) << c.name;
        EXPECT_EQ(runtime->exitCode(), 0) << c.name;
        waitForBackgroundTasks();
    }
}

// Ctrl-C may stop the relay (or the X server) as it stops the agent: whichever the runtime
// handles first, a signal while sharing ends as the person's stop, reported once, and no lost
// link is announced.
TEST_F(AgentRuntimeTest, SignalWhileTheLinkDropsIsStillTheStop) {
    struct Case {
        const char* name;
        bool linkFirst;
    } cases[] = {{"link drops, then the signal", true}, {"signal, then the link drops", false}};
    for (const auto& c : cases) {
        log = std::make_shared<EventLog>();
        // The gate holds the runtime's background work, so the link failure waits in the gate
        // while the signal arrives, in either order, before release.
        auto gate = std::make_shared<GatedRunner>();
        make(setup([&](RuntimeSetup& s) { s.runAsync = gate->runner(); }));
        sharing();
        fromViewer(MsgType::key, KeyEvent{true, {}, "ShiftLeft"}.encode());
        settle();
        gate->hold();
        auto drop = [&] {
            ASSERT_TRUE(link()->fail(std::make_exception_ptr(NetworkError("connexion perdue"))));
            // Polls up to 250 × 4 ms, about 1 s, until the failure's work reaches the gate.
            for (int i = 0; i < 250 && gate->waiting() == 0; ++i) {
                std::this_thread::sleep_for(4ms);
            }
        };
        if (c.linkFirst) {
            drop();
            runtime->terminateForSignal();
        } else {
            runtime->terminateForSignal();
            drop();
        }
        gate->release();
        ASSERT_TRUE(runtime->waitUntilClosed(5s)) << c.name;
        settle();
        auto ended = log->all<events::SessionEnded>();
        ASSERT_EQ(ended.size(), 1u) << c.name;
        EXPECT_EQ(causeAs<SessionEnding>(ended[0].cause)->kind(),
                  SessionEnding::Case::closedByClient)
            << c.name;
        EXPECT_FALSE(ended[0].failed) << c.name;
        // No LinkLost and a single MachineRestored releasing one key: the drop is absorbed into
        // the stop.
        EXPECT_TRUE(log->all<events::LinkLost>().empty()) << c.name;
        EXPECT_EQ(log->all<events::MachineRestored>(),
                  (std::vector<events::MachineRestored>{{1, false}}))
            << c.name;
        waitForBackgroundTasks();
    }
}

// Before consent a signal is a plain close: no close cause, a normal ending and exit code 0.
TEST_F(AgentRuntimeTest, SignalBeforeConsentClosesWithoutACode) {
    make();
    joined();
    ASSERT_TRUE(log->waitFor<events::OperatorAnnounced>());
    runtime->terminateForSignal();
    ASSERT_TRUE(runtime->waitUntilClosed(5s));
    auto cancels = link()->cancels();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].code, 0);  // 1001, going away
    EXPECT_EQ(runtime->exitCode(), 0);
    EXPECT_FALSE(runtime->closeCause());
    auto ended = log->all<events::SessionEnded>();
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(causeAs<SessionEnding>(ended[0].cause)->kind(), SessionEnding::Case::normal);
    EXPECT_FALSE(ended[0].failed);
}

// With no consent handler, the runtime reports the missing interface with the fingerprint and
// keeps the link open. Only consentTimedOut then closes it, with 4408.
TEST_F(AgentRuntimeTest, ConsentPathsWithoutAnAnswer) {
    make(setup([](RuntimeSetup& s) { s.consentHandler = false; }));
    joined();
    auto missing = log->waitFor<events::ConsentInterfaceMissing>();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->fingerprint, runtime->tunnel()->snapshot().fingerprint);
    settle();
    EXPECT_NE(runtime->tunnel()->state(), VaviriTunnel::State::closed);

    runtime->consentTimedOut();
    ASSERT_TRUE(runtime->waitUntilClosed(5s));
    EXPECT_EQ(log->all<events::ConsentTimedOut>(), (std::vector<events::ConsentTimedOut>{{false}}));
    EXPECT_EQ(link()->cancels()[0].code, 4408);
}

// A relay close with 4001 operator_closed is classified as closedByOperator, a failure with exit
// code 1, and the close cause is a TunnelError. Capture and media stop.
TEST_F(AgentRuntimeTest, RelayCloseEndsTheSessionWithItsClassification) {
    make();
    sharing();
    auto capture = captures.last();
    link()->closeByServer(4001, std::string("operator_closed"));
    ASSERT_TRUE(runtime->waitUntilClosed(5s));
    auto ended = log->waitFor<events::SessionEnded>();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->failed);
    EXPECT_EQ(causeAs<SessionEnding>(ended->cause)->kind(), SessionEnding::Case::closedByOperator);
    EXPECT_EQ(runtime->exitCode(), 1);
    EXPECT_TRUE(errorAs<TunnelError>(runtime->closeCause()));
    EXPECT_TRUE(capture->stopped());
    EXPECT_FALSE(runtime->media()->running());
    // Closed for good: later waits return at once.
    EXPECT_TRUE(runtime->waitUntilClosed(0ms));
}

// A failed capture stream ends the session with MediaUnavailable of the capture kind.
TEST_F(AgentRuntimeTest, MediaFailureClosesWithMediaUnavailable) {
    make();
    sharing();
    captures.last()->fail(std::make_exception_ptr(CaptureError::streamFailed("écran perdu")));
    ASSERT_TRUE(runtime->waitUntilClosed(5s));
    auto ended = log->waitFor<events::SessionEnded>();
    ASSERT_TRUE(ended);
    auto media = causeAs<MediaUnavailable>(ended->cause);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->kind(), MediaUnavailable::Case::capture);
}

// After close and reset, the tunnel and the media pipeline must be freed. The loop waits up to 200
// × 10 ms while running callbacks drop their references.
TEST_F(AgentRuntimeTest, ObjectsLiveNoLongerThanTheirOwner) {
    make();
    sharing();
    std::weak_ptr<VaviriTunnel> tunnel = runtime->tunnel();
    std::weak_ptr<MediaPipeline> media = runtime->media();
    auto capture = captures.last();
    runtime->tunnel()->close();
    ASSERT_TRUE(runtime->waitUntilClosed(5s));
    waitForBackgroundTasks();
    runtime.reset();
    // Callbacks already running may hold them for a moment; a cycle would hold them forever.
    for (int i = 0; i < 200 && !(tunnel.expired() && media.expired()); ++i) {
        waitForBackgroundTasks();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(tunnel.expired());
    EXPECT_TRUE(media.expired());
    capture->deliver(5'000'000);  // a late picture reaches nobody
}

}  // namespace
}  // namespace vazodizovo

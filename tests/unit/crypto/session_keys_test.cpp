/*
 * Tests the session keys that Keypair::derive builds from a private key, the peer's public key and
 * a session UUID. The tests cover fixed vectors from known keys, agreement between random parties,
 * refusal of bad inputs, sealing, and the checks made when opening. A sealed payload is an 8-byte
 * big-endian sequence number, the ciphertext and a 16-byte tag, 24 bytes more than the plaintext,
 * and the length field of the 8-byte frame header must equal that size. Each SessionKeys numbers
 * each direction from zero when sealing; when opening, it accepts only numbers above the last one
 * accepted in that direction. Errors arrive as ProtoError values and are compared through
 * protoErrorOf.
 */
#include "core/crypto/session_keys.hpp"

#include <gtest/gtest.h>

#include "core/crypto/keypair.hpp"
#include "core/crypto/random.hpp"
#include "core/protocol/be.hpp"
#include "core/protocol/proto_error.hpp"
#include "test_hex.hpp"

namespace vazodizovo {
namespace {

using testing::hex;

// RFC 7748's two private keys play the agent and the viewer. The expected keys, fingerprint
// and sealed payloads were computed with the openssl command line (pkeyutl -derive, kdf HKDF)
// and another AES-GCM implementation, from the layout alone.
const Bytes kAgentPriv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Bytes kViewerPriv = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
// The session ID in text form; rawUUID below checks that it parses to the 16 bytes derive uses as
// salt.
constexpr std::string_view kSessionID = "123e4567-e89b-12d3-a456-426614174000";
// Expected 32-byte key for each direction, which both ends must hold.
const Bytes kAgentToViewerKey =
    hex("23F54BAE86D0424BD501FC6267870404 1999DB2AC3203C841C15949B35BC824C");
const Bytes kViewerToAgentKey =
    hex("B1A37D7723BB7756EEB6E5E1F547DA74 024EDDD610AFD15DD6D6618A9D1453DE");
// The 6-byte fingerprint, which FingerprintWords renders as the four words checked below.
const Bytes kFingerprint = hex("E790B4859FFC");

Bytes toVector(ByteView v) {
    return Bytes(v.begin(), v.end());
}

// Runs f and returns the ProtoError it throws; other exception types propagate. If nothing is
// thrown, ADD_FAILURE marks the test failed before shortFrame is returned, so a case expecting
// shortFrame still fails.
template <typename F>
ProtoError protoErrorOf(F&& f) {
    try {
        f();
    } catch (const ProtoError& e) {
        return e;
    }
    ADD_FAILURE() << "no ProtoError thrown";
    return ProtoError::shortFrame();
}

// Builds a header whose length field holds the sealed size, plain + 24: for 7 bytes of plaintext
// the field is 0x1f = 31.
std::array<std::uint8_t, 8> headerFor(MsgType type, std::uint8_t flags, std::size_t plainSize) {
    return Frame::header(type, flags, Frame::sealedLength(plainSize));
}

// Both ends of one session: the agent's keys and the viewer's (the same two keys; the viewer
// seals viewerToAgent and opens agentToViewer).
struct Session {
    std::shared_ptr<SessionKeys> agent;
    std::shared_ptr<SessionKeys> viewer;
};

// Both ends come from the fixed private keys and session ID, so keys, fingerprint and sealed bytes
// are reproducible.
Session knownSession() {
    Keypair agent(kAgentPriv);
    Keypair viewer(kViewerPriv);
    return {agent.derive(viewer.publicBytes(), kSessionID),
            viewer.derive(agent.publicBytes(), kSessionID)};
}

// Fresh keys and a random UUID, for tests that need no fixed values.
Session randomSession() {
    Keypair agent;
    Keypair viewer;
    auto id = randomUuid().text();
    return {agent.derive(viewer.publicBytes(), id), viewer.derive(agent.publicBytes(), id)};
}

TEST(SessionKeysDerive, KnownKeysFingerprintAndWords) {
    auto s = knownSession();
    // Agent and viewer must hold the same two direction keys and the same fingerprint, both as
    // words and as the joined phrase.
    for (const auto& keys : {s.agent, s.viewer}) {
        EXPECT_EQ(toVector(keys->keyBytes(Direction::agentToViewer)), kAgentToViewerKey);
        EXPECT_EQ(toVector(keys->keyBytes(Direction::viewerToAgent)), kViewerToAgentKey);
        EXPECT_EQ(toVector(keys->fingerprintBytes()), kFingerprint);
        EXPECT_EQ(keys->fingerprintWords(),
                  (std::vector<std::string>{"tangible", "ivresse", "boueux", "decorer"}));
        EXPECT_EQ(keys->fingerprint(),
                  "tangible \xC2\xB7 ivresse \xC2\xB7 boueux \xC2\xB7 decorer");
    }
    // The raw salt and its text give the same keys; upper case too.
    Keypair agent(kAgentPriv);
    Keypair viewer(kViewerPriv);
    auto raw = agent.derive(viewer.publicBytes(), hex("123e4567e89b12d3a456426614174000"));
    auto upper = agent.derive(viewer.publicBytes(), "123E4567-E89B-12D3-A456-426614174000");
    EXPECT_EQ(raw->keyBytes(Direction::agentToViewer), s.agent->keyBytes(Direction::agentToViewer));
    EXPECT_EQ(upper->fingerprintBytes(), s.agent->fingerprintBytes());
}

TEST(SessionKeysDerive, RandomPartiesAgreeAndAnotherSessionChangesEverything) {
    Keypair agent;
    Keypair viewer;
    auto id = randomUuid().text();
    auto a = agent.derive(viewer.publicBytes(), id);
    auto v = viewer.derive(agent.publicBytes(), id);
    auto other = agent.derive(viewer.publicBytes(), randomUuid().text());
    // Both parties agree on every direction's key, and a different session ID changes each of
    // them.
    for (auto d : kAllDirections) {
        EXPECT_EQ(a->keyBytes(d), v->keyBytes(d));
        EXPECT_NE(a->keyBytes(d), other->keyBytes(d));
    }
    // The two directions never share a key.
    EXPECT_NE(a->keyBytes(Direction::agentToViewer), a->keyBytes(Direction::viewerToAgent));
    EXPECT_EQ(a->fingerprintBytes(), v->fingerprintBytes());
    EXPECT_NE(a->fingerprintBytes(), other->fingerprintBytes());
    // A substituted public key changes the fingerprint.
    Keypair intruder;
    // Deriving against another party's public key gives a fingerprint that differs from the
    // viewer's.
    EXPECT_NE(agent.derive(intruder.publicBytes(), id)->fingerprintBytes(), v->fingerprintBytes());
}

TEST(SessionKeysDerive, PublicKeyText) {
    Keypair agent(kAgentPriv);
    EXPECT_EQ(agent.publicKeyBase64URL(), "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo");
    for (int i = 0; i < 20; ++i) {
        auto text = Keypair().publicKeyBase64URL();
        // 32 bytes are 256 bits, which need ceil(256 / 6) = 43 base64 characters without padding;
        // the URL alphabet uses none of '+', '/' or '='.
        EXPECT_EQ(text.size(), 43u);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    }
}

TEST(SessionKeysDerive, RefusesBadKeysSaltsAndSmallOrderPeers) {
    Keypair agent;
    const Keypair other;
    const auto& good = other.publicBytes();
    const Bytes peer(good.begin(), good.end());
    const Bytes salt(16, 7);
    struct Case {
        const char* name;
        Bytes peerKey;
        Bytes salt;
        ProtoError expected;
    };
    // Peer keys must be exactly 32 bytes and raw salts exactly 16, or derive throws badKeyLength;
    // well-formed peer keys of small order give nonContributoryKey.
    const Case cases[] = {
        {"31-byte peer key", Bytes(31, 9), salt, ProtoError::badKeyLength()},
        {"33-byte peer key", Bytes(33, 9), salt, ProtoError::badKeyLength()},
        {"empty peer key", {}, salt, ProtoError::badKeyLength()},
        {"15-byte salt", peer, Bytes(15, 7), ProtoError::badKeyLength()},
        {"17-byte salt", peer, Bytes(17, 7), ProtoError::badKeyLength()},
        {"all-zero peer key", Bytes(32, 0), salt, ProtoError::nonContributoryKey()},
        {"peer key one", hex("0100000000000000000000000000000000000000000000000000000000000000"),
         salt, ProtoError::nonContributoryKey()},
        {"peer key of order eight",
         hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), salt,
         ProtoError::nonContributoryKey()},
    };
    for (const auto& c : cases) {
        // ByteView(c.salt) makes derive take the salt as raw bytes.
        EXPECT_EQ(protoErrorOf([&] { agent.derive(c.peerKey, ByteView(c.salt)); }), c.expected)
            << c.name;
    }
    // Text session IDs must be in the dashed UUID form: empty text, the undashed 32 digits, a
    // non-hex last character and a plain name are all refused with badKeyLength.
    for (std::string_view id : {"", "123e4567e89b12d3a456426614174000",
                                "123e4567-e89b-12d3-a456-42661417400z", "session-1"}) {
        EXPECT_EQ(protoErrorOf([&] { agent.derive(peer, id); }), ProtoError::badKeyLength()) << id;
    }
    for (std::size_t n : {0, 31, 33}) {
        // Keypair's constructor also throws for private keys that are not 32 bytes.
        EXPECT_EQ(protoErrorOf([&] { Keypair k(Bytes(n, 1)); }), ProtoError::badKeyLength()) << n;
    }
    EXPECT_EQ(SessionKeys::rawUUID(kSessionID),
              std::optional(std::array<std::uint8_t, 16>{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12,
                                                         0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17,
                                                         0x40, 0x00}));
    // Text that is not a UUID gives nullopt rather than throwing.
    EXPECT_EQ(SessionKeys::rawUUID("not a uuid"), std::nullopt);
}

TEST(SessionKeysSeal, KnownSealedPayloadsByteForByte) {
    auto s = knownSession();
    struct Case {
        Direction dir;
        MsgType type;
        std::uint8_t flags;
        Bytes plain;
        Bytes header;
        Bytes sealed;
    };
    // The cases run in order on one session, so the second agentToViewer seal gets sequence 1;
    // reordering the cases would change the expected bytes. Each sealed value is the 8-byte
    // sequence number, then ciphertext as long as the plaintext, then the 16-byte tag.
    const Case cases[] = {
        {Direction::agentToViewer, MsgType::mediaConfig, 0x02, toBytes("bonjour"),
         hex("100200000000001f"),
         hex("0000000000000000 b6f5785d799607 ae4b22c8495691eef4321acac372cbed")},
        {Direction::agentToViewer,
         MsgType::video,
         0x00,
         {},
         hex("1100000000000018"),
         hex("0000000000000001 deffef51c1412dd9b4698d69fcaa8d67")},
        {Direction::viewerToAgent,
         MsgType::pointer,
         0x00,
         {1, 2, 3},
         hex("200000000000001b"),
         hex("0000000000000000 6b684a baba59fe18a1fed088adbb13969eb2af")},
    };
    for (const auto& c : cases) {
        auto header = headerFor(c.type, c.flags, c.plain.size());
        EXPECT_EQ(toVector(header), c.header);
        // The agent seals agentToViewer, the viewer viewerToAgent: each with its own keys.
        auto& sender = c.dir == Direction::agentToViewer ? s.agent : s.viewer;
        auto& receiver = c.dir == Direction::agentToViewer ? s.viewer : s.agent;
        EXPECT_EQ(sender->seal(c.dir, header, c.plain), c.sealed);
        // The receiver opens in the same order, so each number is above the last one it accepted.
        EXPECT_EQ(receiver->open(c.dir, header, c.sealed), c.plain);
    }
}

TEST(SessionKeysSeal, SequencesCountPerDirectionFromZero) {
    auto s = randomSession();
    auto seqOf = [](const Bytes& sealed) { return BE::readU64(sealed, 0); };
    auto header = headerFor(MsgType::stats, 0, 1);
    const Bytes one = {42};
    // Counters are kept per direction inside one SessionKeys: the agent's viewerToAgent counter
    // starts at 0 even after two agentToViewer seals, and agentToViewer then continues at 2.
    EXPECT_EQ(seqOf(s.agent->seal(Direction::agentToViewer, header, one)), 0u);
    EXPECT_EQ(seqOf(s.agent->seal(Direction::agentToViewer, header, one)), 1u);
    EXPECT_EQ(seqOf(s.agent->seal(Direction::viewerToAgent, header, one)), 0u);
    EXPECT_EQ(seqOf(s.agent->seal(Direction::agentToViewer, header, one)), 2u);
}

TEST(SessionKeysSeal, RefusesBadHeadersAndOversizeAndConsumesTheNumber) {
    auto s = randomSession();
    const Bytes plain(10, 1);
    auto good = headerFor(MsgType::video, 0, plain.size());
    Bytes shortHeader(good.begin(), good.end() - 1);
    Bytes longHeader(good.begin(), good.end());
    longHeader.push_back(0);
    auto wrongLength = headerFor(MsgType::video, 0, plain.size() + 1);
    auto plainLength = Frame::header(MsgType::video, 0, plain.size());
    // A header of 7 or 9 bytes, a length field for 11 plaintext bytes, and one holding the
    // plaintext size without the 24 bytes of overhead all give lengthMismatch.
    for (ByteView header : {ByteView(shortHeader), ByteView(longHeader), ByteView(wrongLength),
                            ByteView(plainLength)}) {
        EXPECT_EQ(protoErrorOf([&] { s.agent->seal(Direction::agentToViewer, header, plain); }),
                  ProtoError::lengthMismatch());
    }
    // Too large: the header cannot even be built for it, so forge its length field.
    const Bytes big(Frame::maxPayload - 23, 0);
    auto forged = headerFor(MsgType::video, 0, 0);
    auto len = BE::write<4>(Frame::sealedLength(big.size()));
    std::copy(len.begin(), len.end(), forged.begin() + 4);
    EXPECT_EQ(protoErrorOf([&] { s.agent->seal(Direction::agentToViewer, forged, big); }),
              ProtoError::tooLarge(Frame::maxPayload + 1));
    EXPECT_EQ(protoErrorOf(
                  [&] { s.agent->sealedFrame(MsgType::video, 0, Direction::agentToViewer, big); }),
              ProtoError::tooLarge(Frame::maxPayload + 1));
    // The largest payload that fits seals.
    const Bytes largest(Frame::maxPayload - 24, 0x5A);
    // maxPayload - 24 bytes of plaintext fill the payload to exactly maxPayload.
    auto frame = s.agent->sealedFrame(MsgType::video, 0, Direction::agentToViewer, largest);
    EXPECT_EQ(frame.payload.size(), Frame::maxPayload);
    EXPECT_EQ(s.viewer->openedPayload(frame, Direction::agentToViewer), largest);

    // sealedFrame and sealedMessage refuse ping and hello with std::invalid_argument instead of a
    // ProtoError.
    EXPECT_THROW(s.agent->sealedFrame(MsgType::ping, 0, Direction::agentToViewer, plain),
                 std::invalid_argument);
    EXPECT_THROW((void)s.agent->sealedMessage(MsgType::hello, 0, Direction::agentToViewer, plain),
                 std::invalid_argument);
}

TEST(SessionKeysSeal, WholeMessagesAndCallersBuffers) {
    auto s = randomSession();
    const Bytes plain(100000, 0xC3);

    SealedMessage message =
        s.agent->sealedMessage(MsgType::video, 0x01, Direction::agentToViewer, plain);
    // The whole message is the 8-byte header plus the sealed payload, which is the plaintext plus
    // 24 bytes.
    ASSERT_EQ(message.size(), Frame::headerLen + plain.size() + 24);
    Frame frame = Frame::decode(message.view());
    EXPECT_EQ(frame.msgType, MsgType::video);
    EXPECT_EQ(frame.flags, 0x01);
    EXPECT_EQ(s.viewer->openedPayload(frame, Direction::agentToViewer), plain);
    // Re-encoding the decoded frame must reproduce the message bytes.
    EXPECT_EQ(message.toBytes(), frame.encode());

    // Sealed into the caller's buffer right after the header it already holds; the header
    // handed in is those very bytes.
    auto header = headerFor(MsgType::video, 0x02, plain.size());
    Bytes buffer(Frame::headerLen + Frame::sealedLength(plain.size()));
    std::copy(header.begin(), header.end(), buffer.begin());
    // The header view and the output span are adjacent parts of one buffer, and the output span is
    // exactly sealedLength(plain.size()) bytes.
    s.agent->sealInto(Direction::agentToViewer, ByteView(buffer).first(Frame::headerLen), plain,
                      std::span(buffer).subspan(Frame::headerLen));
    EXPECT_EQ(s.viewer->openedPayload(Frame::decode(buffer), Direction::agentToViewer), plain);

    // A buffer of the wrong size is the caller's mistake and consumes no number.
    Bytes small(plain.size() + 23);
    // small is one byte short of the sealed length. The two seals above used numbers 0 and 1, so a
    // next number of 2 shows that the refused call used none.
    EXPECT_THROW(s.agent->sealInto(Direction::agentToViewer, header, plain, small),
                 std::invalid_argument);
    auto next = s.agent->seal(Direction::agentToViewer, header, plain);
    EXPECT_EQ(BE::readU64(next, 0), 2u);
}

// Each test gets a fresh random session and works in agentToViewer unless a case says otherwise.
class SessionKeysOpen : public ::testing::Test {
  protected:
    Session s = randomSession();
    static constexpr auto dir = Direction::agentToViewer;

    // Sealed by the agent with an explicit sequence number, by burning the ones before it.
    struct Sealed {
        std::array<std::uint8_t, 8> header;
        Bytes payload;
    };
    // Seals and discards frames until the counter reaches seq. Calls must ask for unused numbers
    // in increasing order, because the counter only goes up.
    Sealed sealedWithSeq(std::uint64_t seq, const Bytes& plain) {
        auto header = headerFor(MsgType::key, 0, plain.size());
        for (;;) {
            Bytes sealed = s.agent->seal(dir, header, plain);
            if (BE::readU64(sealed, 0) == seq) {
                return {header, sealed};
            }
        }
    }
};

TEST_F(SessionKeysOpen, EmptyPlaintextIsTwentyFourBytes) {
    auto frame = s.agent->sealedFrame(MsgType::reqKeyframe, 0, dir, {});
    // 8 bytes of sequence number plus the 16-byte tag.
    EXPECT_EQ(frame.payload.size(), 24u);
    EXPECT_TRUE(s.viewer->openedPayload(frame, dir).empty());
}

// Numbers may skip but never repeat or go back. replayedSequence carries the received number and
// the last accepted one: (5, 5) for a repeat, (7, 9) for 7 after 9.
TEST_F(SessionKeysOpen, ReplayRuleStrictlyIncreasingWithGaps) {
    auto f5 = sealedWithSeq(5, {5});
    auto f7 = sealedWithSeq(7, {7});
    auto f9 = sealedWithSeq(9, {9});
    EXPECT_EQ(s.viewer->open(dir, f5.header, f5.payload), Bytes{5});
    EXPECT_EQ(protoErrorOf([&] { s.viewer->open(dir, f5.header, f5.payload); }),
              ProtoError::replayedSequence(5, 5));
    EXPECT_EQ(s.viewer->open(dir, f9.header, f9.payload), Bytes{9});
    EXPECT_EQ(protoErrorOf([&] { s.viewer->open(dir, f7.header, f7.payload); }),
              ProtoError::replayedSequence(7, 9));
    // The other direction keeps its own record.
    auto back = s.viewer->sealedFrame(MsgType::pointer, 0, Direction::viewerToAgent, Bytes{1});
    // The agentToViewer record does not affect viewerToAgent, whose first number 0 is accepted.
    EXPECT_EQ(s.agent->openedPayload(back, Direction::viewerToAgent), Bytes{1});
}

TEST_F(SessionKeysOpen, TamperingFailsAuthenticationAndChangesNothing) {
    const Bytes plain = toBytes("clic");
    auto frame = s.agent->sealedFrame(MsgType::pointer, 0x00, dir, plain);
    struct Case {
        const char* name;
        Frame frame;
        Direction dir;
    };
    auto with = [&](auto change) {
        Frame f = frame;
        change(f);
        return f;
    };
    // Type, flags, direction, sequence number, ciphertext and tag are all authenticated, and a
    // payload one byte shorter or longer also fails as aead. Flipping the low bit of sequence 0
    // gives 1, which passes the replay check, so authentication is what refuses it.
    const Case cases[] = {
        {"other direction", frame, Direction::viewerToAgent},
        {"type", with([](Frame& f) { f.msgType = MsgType::key; }), dir},
        {"flags", with([](Frame& f) { f.flags = 0x01; }), dir},
        {"sequence", with([](Frame& f) { f.payload[7] ^= 1; }), dir},
        {"ciphertext", with([](Frame& f) { f.payload[8] ^= 1; }), dir},
        {"tag", with([](Frame& f) { f.payload.back() ^= 1; }), dir},
        {"truncated", with([](Frame& f) { f.payload.pop_back(); }), dir},
        {"extended", with([](Frame& f) { f.payload.push_back(0); }), dir},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protoErrorOf([&] { s.viewer->openedPayload(c.frame, c.dir); }),
                  ProtoError::aead())
            << c.name;
    }
    // None of the failures moved the record: the genuine frame still opens.
    EXPECT_EQ(s.viewer->openedPayload(frame, dir), plain);
}

TEST_F(SessionKeysOpen, MalformedInputErrorsInOrder) {
    auto first = sealedWithSeq(0, {1, 2});
    const auto& header = first.header;
    const auto& sealed = first.payload;
    Bytes shortHeader(header.begin(), header.begin() + 7);
    auto lengthOf = [](std::size_t n) { return Frame::header(MsgType::key, 0, n); };
    struct Case {
        const char* name;
        Bytes header;
        Bytes payload;
        ProtoError expected;
    };
    // Header length is checked first, then a payload of at least 24 bytes, then the length field.
    // So a 7-byte header gives lengthMismatch even with a 3-byte payload, a 10-byte payload under
    // a header claiming 99 gives shortFrame, and a full payload under a field one too large gives
    // lengthMismatch.
    const Case cases[] = {
        {"header of 7 bytes", shortHeader, sealed, ProtoError::lengthMismatch()},
        {"header of 7 bytes and short payload", shortHeader, Bytes(3),
         ProtoError::lengthMismatch()},
        {"23-byte payload", toVector(lengthOf(23)), Bytes(23), ProtoError::shortFrame()},
        {"empty payload", toVector(lengthOf(0)), {}, ProtoError::shortFrame()},
        {"short payload, wrong length", toVector(lengthOf(99)), Bytes(10),
         ProtoError::shortFrame()},
        {"length field differs", toVector(lengthOf(sealed.size() + 1)), sealed,
         ProtoError::lengthMismatch()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protoErrorOf([&] { s.viewer->open(dir, c.header, c.payload); }), c.expected)
            << c.name;
    }
    // Replay is checked before authentication: a garbage payload reusing an accepted number
    // reports the replay.
    EXPECT_EQ(s.viewer->open(dir, header, sealed), (Bytes{1, 2}));
    Bytes garbage(sealed.size(), 0xEE);
    // Zeroing the first 8 bytes makes the garbage claim sequence 0, the number just accepted.
    std::fill(garbage.begin(), garbage.begin() + 8, 0);
    EXPECT_EQ(protoErrorOf([&] { s.viewer->open(dir, header, garbage); }),
              ProtoError::replayedSequence(0, 0));
}

}  // namespace
}  // namespace vazodizovo

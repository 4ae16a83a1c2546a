/*
 * Checks the exact bytes HostWire signs for a host attestation and for an enrolment, and the
 * strict decoders for the fields that feed them. The known-answer tests build each message from
 * the shared fixed inputs and compare its hex with a stored string. They then sign it with the
 * fixed Ed25519 key; Ed25519 signatures are deterministic, so the signature hex is fixed as well.
 * The other tests pin the label sizes and field offsets, the order in which bad field sizes are
 * reported, and which base64 and UUID spellings are refused with a malformed error naming the
 * field.
 */
#include "core/identity/host_wire.hpp"

#include <gtest/gtest.h>

#include "core/protocol/host_error.hpp"
#include "identity_test_support.hpp"

namespace vazodizovo {
namespace {

using namespace testing_identity;

// Computed with an independent implementation of the RFC 8032 reference algorithm.
const char* kAttestationMessageHex =
    "6f76616e652d7661766972692f76312f686f73742d6174746573746174696f6e00"  // label and its zero
    "5f0c6b7e3a1d4e8f9b2a0c1d2e3f4a5b"                                    // host id
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"    // identity
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"    // session key
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"                                    // nonce
    "000000006955b900"                                                    // ts
    "01"                                                                  // force allowed
    "0012"                                                                // name length
    "506f7374652064276163637565696c20c3a9";                               // "Poste d'accueil é"
// Expected Ed25519 signature by fixedKey over the attestation bytes above; changing any byte of
// the layout changes it.
const char* kAttestationSignatureHex =
    "85d17e9ea5e0c538ae10ef87668c5034b1a6c8f60389a2e568522cddbb3821bd81f65b99cdb57c88b90644c315"
    "eec86e69dbfced0704a321a571edd38a79af08";
// Layout: 31-byte label, 32-byte code digest, 32-byte identity, 16-byte session id, one flag byte,
// a two-byte big-endian length and the UTF-8 name; 000b is 11 because the trailing é takes two
// bytes after nine ASCII characters.
const char* kEnrolmentMessageHex =
    "6f76616e652d7661766972692f76312f686f73742d656e726f6c6d656e7400"    // label and its zero
    "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92"  // SHA-256("123456")
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"  // identity
    "0a1b2c3d4e5f40618293a4b5c6d7e8f9"                                  // session id
    "00"                                                                // force allowed
    "000b"                                                              // name length
    "4d6163206465205a6fc3a9";                                           // "Mac de Zoé"
const char* kEnrolmentSignatureHex =
    "2146821653933969bb38bcedef925079c79d14f1e29bf252bedb3b3dccbf82301058245147631ae63cae342d8c"
    "8d5e1093dc70d2094409a92967e126e6149d0a";

TEST(HostWire, AttestationMessageAndSignatureKnownAnswer) {
    // The host id goes through rawUUID, so its 16 raw bytes follow the label; kTs 1767225600
    // appears as the eight big-endian bytes 000000006955b900, and the name is 16 ASCII bytes plus
    // a two-byte é, hence the length 0012.
    const Bytes message =
        HostWire::attestationMessage(HostWire::rawUUID(kHostID, "id"), fromHex(kPublicHex),
                                     sessionKey(), fixedNonce(), kTs, true, "Poste d'accueil é");
    EXPECT_EQ(toHex(message), kAttestationMessageHex);
    EXPECT_EQ(toHex(fixedKey().sign(message)), kAttestationSignatureHex);
}

TEST(HostWire, EnrolmentMessageAndSignatureKnownAnswer) {
    // The session id is a UUID string turned into its 16 raw bytes, and the code reaches the
    // message only as its SHA-256 digest, never as the six digits.
    const Bytes message = HostWire::enrolmentMessage(
        HostWire::enrolmentCodeDigest("123456"), fromHex(kPublicHex),
        HostWire::rawUUID("0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9", "session_id"), false,
        "Mac de Zoé");
    EXPECT_EQ(toHex(message), kEnrolmentMessageHex);
    EXPECT_EQ(toHex(fixedKey().sign(message)), kEnrolmentSignatureHex);
}

TEST(HostWire, LabelsAndFixedOffsets) {
    // The 33 and 31 byte counts include the terminating zero, which the message keeps as a
    // separator after the label.
    EXPECT_EQ(HostWire::attestationDomain.size(), 33u);
    EXPECT_EQ(HostWire::attestationDomain.back(), '\0');
    EXPECT_EQ(HostWire::enrolmentDomain.size(), 31u);
    EXPECT_EQ(HostWire::enrolmentDomain.back(), '\0');
    // 140 is the attestation message with an empty name: 33 label + 16 id + 32 identity + 32
    // session key + 16 nonce + 8 ts + 1 flag + 2 length, so ts starts at 129, the flag sits at 137
    // and the length at 138 and 139.
    EXPECT_EQ(HostWire::attestationPrefixLength, 140u);

    const Bytes empty =
        HostWire::attestationMessage(Bytes(16), Bytes(32), Bytes(32), Bytes(16), -2, false, "");
    ASSERT_EQ(empty.size(), 140u);
    EXPECT_EQ(empty[138], 0);
    EXPECT_EQ(empty[139], 0);
    EXPECT_EQ(empty[137], 0x00);
    // The timestamp is a signed 64-bit big-endian value: -2 is written as its two's complement
    // fffffffffffffffe.
    EXPECT_EQ(toHex(ByteView(empty).subspan(129, 8)), "fffffffffffffffe");
    const Bytes forced =
        HostWire::attestationMessage(Bytes(16), Bytes(32), Bytes(32), Bytes(16), -2, true, "");
    EXPECT_EQ(forced[137], 0x01);
}

TEST(HostWire, MessageChecksReportTheFirstBadField) {
    // Each row below brings one more field into range than the row before, so the error shows the
    // order of checks: id, identity, session key, nonce, then name length.
    auto attestationError = [](std::size_t id, std::size_t identity, std::size_t session,
                               std::size_t nonce, std::size_t nameBytes) {
        try {
            HostWire::attestationMessage(Bytes(id), Bytes(identity), Bytes(session), Bytes(nonce),
                                         0, false, std::string(nameBytes, 'a'));
        } catch (const HostError& error) {
            return error;
        }
        return HostError::exclusiveHelloFields();  // stands for "no error"
    };
    EXPECT_EQ(attestationError(15, 31, 31, 15, 70000), HostError::malformed("id"));
    EXPECT_EQ(attestationError(16, 33, 31, 15, 70000), HostError::malformed("identity"));
    EXPECT_EQ(attestationError(16, 32, 0, 15, 70000), HostError::malformed("session_pubkey"));
    EXPECT_EQ(attestationError(16, 32, 32, 17, 70000), HostError::malformed("nonce"));
    // The name length travels in two bytes, so 65535 is the largest name accepted and 65536 fails
    // with nameTooLong carrying the byte count.
    EXPECT_EQ(attestationError(16, 32, 32, 16, 65536), HostError::nameTooLong(65536));
    EXPECT_EQ(attestationError(16, 32, 32, 16, 65535), HostError::exclusiveHelloFields());
    EXPECT_EQ(HostError::nameTooLong(65536).description(),
              "nom de poste trop long : 65536 octets, maximum 65535");

    // The digest is 7 bytes on purpose; enrolment checks identity, then session id, then name
    // length, and the last row shows it accepts the short digest.
    auto enrolmentError = [](std::size_t identity, std::size_t session, std::size_t nameBytes) {
        try {
            HostWire::enrolmentMessage(Bytes(7), Bytes(identity), Bytes(session), true,
                                       std::string(nameBytes, 'a'));
        } catch (const HostError& error) {
            return error;
        }
        return HostError::exclusiveHelloFields();
    };
    EXPECT_EQ(enrolmentError(31, 15, 70000), HostError::malformed("identity"));
    EXPECT_EQ(enrolmentError(32, 15, 70000), HostError::malformed("session_id"));
    EXPECT_EQ(enrolmentError(32, 16, 65536), HostError::nameTooLong(65536));
    EXPECT_EQ(enrolmentError(32, 16, 65535), HostError::exclusiveHelloFields())
        << "the digest is not length-checked";
}

TEST(HostWire, DecodeExactIsStrict) {
    struct Case {
        const char* text;
        std::size_t length;
        bool accepted;
    };
    // Each text must decode to exactly `length` bytes in the URL-safe base64 alphabet without
    // padding. 16 bytes need 22 characters, whose 132 bits leave 4 that must be zero; "urx"
    // differs from "urw" only in those bits and is refused. "_-_-" is 4 characters for 3 bytes,
    // and an empty text is accepted only when zero bytes are expected.
    const Case cases[] = {
        {"oKGio6SlpqeoqaqrrK2urw", 16, true},
        {"oKGio6SlpqeoqaqrrK2urw==", 16, false},  // padding
        {"oKGio6SlpqeoqaqrrK2urw=", 16, false},
        {"oKGio6SlpqeoqaqrrK2ur", 16, false},    // 15 bytes
        {"oKGio6SlpqeoqaqrrK2urwA", 16, false},  // 17 bytes
        {"oKGio6SlpqeoqaqrrK2urx", 16, false},   // stray bits in the last character
        {"oKGio6Sl pqeoqaqrrK2urw", 16, false},  // white space
        {"oKGio6SlpqeoqaqrrK2urw\n", 16, false},
        {"oKGio6Sl+qeoqaqrrK2urw", 16, false},  // standard alphabet
        {"oKGio6Sl/qeoqaqrrK2urw", 16, false},
        {"oKGio6Sl\xc3\xa9qeoqaqrrK2urw", 16, false},  // non-ASCII
        {"_-_-", 3, true},
        {"", 0, true},
        {"", 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.accepted) {
            EXPECT_EQ(HostWire::decodeExact(c.text, c.length, "nonce").size(), c.length);
        } else {
            try {
                HostWire::decodeExact(c.text, c.length, "nonce");
                ADD_FAILURE() << "accepted";
            } catch (const HostError& error) {
                // Every refusal, whatever its cause, is the same malformed error naming the field
                // that was passed in.
                EXPECT_EQ(error, HostError::malformed("nonce"));
                EXPECT_EQ(error.description(),
                          "champ « nonce » illisible dans l'attestation du poste");
            }
        }
    }
    // Ties the decoder to the fixture: the accepted text is the nonce bytes a0 through af.
    EXPECT_EQ(HostWire::decodeExact("oKGio6SlpqeoqaqrrK2urw", 16, "nonce"), fixedNonce());
}

TEST(HostWire, RawUUIDAcceptsEitherCaseOnly8_4_4_4_12) {
    // The four hyphens are dropped and the 32 hex digits become 16 bytes, in either letter case.
    const auto lower = HostWire::rawUUID(kHostID, "id");
    EXPECT_EQ(toHex(lower), "5f0c6b7e3a1d4e8f9b2a0c1d2e3f4a5b");
    EXPECT_EQ(HostWire::rawUUID("5F0C6B7E-3A1D-4E8F-9B2A-0C1D2E3F4A5B", "id"), lower);
    // Refused inputs: empty, no hyphens, braces, a leading space, a non-hex digit, and a hyphen
    // moved one place; the error names the field given by the caller, not a fixed one.
    for (const char* bad :
         {"", "5f0c6b7e3a1d4e8f9b2a0c1d2e3f4a5b", "{5f0c6b7e-3a1d-4e8f-9b2a-0c1d2e3f4a5b}",
          " 5f0c6b7e-3a1d-4e8f-9b2a-0c1d2e3f4a5b", "5f0c6b7e-3a1d-4e8f-9b2a-0c1d2e3f4a5g",
          "5f0c6b7e-3a1d4-e8f-9b2a-0c1d2e3f4a5b"}) {
        SCOPED_TRACE(bad);
        try {
            HostWire::rawUUID(bad, "session_id");
            ADD_FAILURE() << "accepted";
        } catch (const HostError& error) {
            EXPECT_EQ(error, HostError::malformed("session_id"));
        }
    }
}

TEST(HostWire, EnrolmentCodeDigestIsSha256OfTheCode) {
    // This is the same digest as the one in kEnrolmentMessageHex, so this test and the enrolment
    // known answer agree.
    EXPECT_EQ(toHex(HostWire::enrolmentCodeDigest("123456")),
              "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92");
}

}  // namespace
}  // namespace vazodizovo

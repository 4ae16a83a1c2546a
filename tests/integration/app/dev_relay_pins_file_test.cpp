// The development relay's pins kept across runs (--pins-file): what `make run` relies on to
// recognise a machine enrolled in an earlier run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/crypto/random.hpp"
#include "core/identity/enrolment_records.hpp"
#include "core/identity/host_identity.hpp"
#include "core/support/base64url.hpp"
#include "tools/dev-relay/dev_relay.hpp"

namespace vazodizovo {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory, created in SetUp and removed whole in TearDown.
// file() is the pins file inside it; lines() returns its lines in order, and empty if the file is
// absent.
class PinsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random number in the name keeps separate runs from sharing a directory.
        dir_ = fs::temp_directory_path() / ("ovane-pins-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file() const { return dir_ / "pins.jsonl"; }
    std::vector<std::string> lines() const {
        std::ifstream in(file());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    // Replaces the whole file with `text`; the stream opens in truncating mode.
    void write(const std::string& text) const { std::ofstream(file()) << text; }

    // One enrolment through the endpoint, as the ceremony does it; the reply.
    dev::HttpReply enrol(dev::EnrolmentService& service, HostIdentity& host,
                         EnrolmentCompletion* sent = nullptr) {
        // The session is registered with code "424242" before the host prepares. The completion
        // then carries a code and session the service knows, with force allowed and a non-ASCII
        // name that later checks read back. A copy goes to `sent` when asked, for a later
        // withdrawal.
        const auto session = randomUuid().text();
        service.enrollingSession(session, "424242");
        auto prepared = host.prepareEnrolment("424242", session, true, "Poste « 3 »");
        EnrolmentCompletion c{"424242",           prepared.identity, prepared.name,
                              prepared.signature, session,           true};
        if (sent) {
            *sent = c;
        }
        return service.handle("POST", dev::EnrolmentService::completePath,
                              std::string(asChars(ProtoJSON::encode(c))), "");
    }

    fs::path dir_;
};

TEST_F(PinsFileTest, EnrolledIdentitiesOutliveTheRelayUntilWithdrawn) {
    HostIdentity host{std::make_shared<InMemorySecretStore>()};
    EnrolmentCompletion sent;
    std::string hostID;
    {
        // The first service lives only in this block, so what follows sees only what it left in
        // the file.
        dev::EnrolmentService first;
        first.usePinsFile(dev::PinsFile(file()));  // no file yet: no pins
        EXPECT_TRUE(first.pins().empty());
        auto reply = enrol(first, host, &sent);
        ASSERT_EQ(reply.status, 200) << reply.body;
        hostID = ProtoJSON::decode<EnrolmentAcceptance>(asBytes(reply.body)).hostID;
    }
    // One pin is one line of the file.
    ASSERT_EQ(lines().size(), 1u);

    // A relay started later with the same file knows the host, so it accepts its HELLO.
    dev::RelayOptions options;
    options.pinsFile = file();
    // The relay is given only the file's path, so the pin it finds was read from the file.
    dev::DevRelay relay(options);
    auto pin = relay.enrolment().pinned(hostID);
    ASSERT_TRUE(pin);
    EXPECT_EQ(base64url::encode(pin->identity), sent.identity);
    EXPECT_TRUE(pin->forceAllowed);
    EXPECT_EQ(pin->name, "Poste « 3 »");

    // A second enrolment adds a line; the withdrawal of the first removes its own.
    HostIdentity other{std::make_shared<InMemorySecretStore>()};
    ASSERT_EQ(enrol(relay.enrolment(), other).status, 200);
    EXPECT_EQ(lines().size(), 2u);
    // The withdrawal is built from the completion first sent and the host id the service gave
    // back.
    auto withdrawal = EnrolmentWithdrawal::from(sent, hostID);
    EXPECT_EQ(relay.enrolment()
                  .handle("POST", dev::EnrolmentService::withdrawPath,
                          std::string(asChars(ProtoJSON::encode(withdrawal))), "")
                  .status,
              204);
    // A fresh reader of the file shows the withdrawal removed only the first host's line.
    dev::EnrolmentService reloaded;
    reloaded.usePinsFile(dev::PinsFile(file()));
    EXPECT_FALSE(reloaded.pinned(hostID));
    EXPECT_EQ(reloaded.pins().size(), 1u);
    // Written through a new file renamed over the old one: nothing else is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(PinsFileTest, AMalformedFileIsRefusedWithItsLine) {
    const auto id = randomUuid().text();
    const auto key = base64url::encode(Bytes(32, 9));
    const std::string good = R"({"host_id":")" + id + R"(","identity":")" + key +
                             R"(","force_allowed":false,"name":"Poste"})";
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"not JSON", good + "\n{\n"},
        {"no identity",
         good + "\n" + R"({"host_id":")" + id + R"(","force_allowed":false,"name":""})"},
        {"short key", good + "\n" + R"({"host_id":")" + id + R"(","identity":")" +
                          base64url::encode(Bytes(31, 9)) +
                          R"(","force_allowed":false,"name":""})"},
        {"host id not a UUID", good + "\n" + R"({"host_id":"poste-1","identity":")" + key +
                                   R"(","force_allowed":false,"name":""})"},
        {"a bare pin", good + "\n" + id + "=" + key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.text);
        dev::RelayOptions options;
        options.pinsFile = file();
        try {
            dev::DevRelay relay(options);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(file().string() + ", ligne 2 : "),
                      std::string::npos)
                << e.what();
        }
    }
    // Blank lines are no pins; the good one is read.
    write("\n" + good + "\n\n");
    dev::EnrolmentService service;
    service.usePinsFile(dev::PinsFile(file()));
    ASSERT_EQ(service.pins().size(), 1u);
    EXPECT_EQ(service.pins()[0].identity, Bytes(32, 9));
}

// The pins file sits in a directory that does not exist. The enrolment is answered 503 and nothing
// is pinned: a pin that cannot be written is not granted.
TEST_F(PinsFileTest, APinThatCannotBeKeptIsNotGranted) {
    dev::EnrolmentService service;
    service.usePinsFile(dev::PinsFile(dir_ / "absent" / "pins.jsonl"));
    HostIdentity host{std::make_shared<InMemorySecretStore>()};
    auto reply = enrol(service, host);
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_TRUE(service.pins().empty());
}

}  // namespace
}  // namespace vazodizovo

#pragma once
// The development relay: a loopback WebSocket server that speaks the relay's side of the
// protocol. Agents connect to /ws/agent and receive SESSION after their HELLO; viewers join a
// code at /ws/viewer?code=CODE&operator=NAME[&forced=1&reason=TEXT] and send their HELLO with
// their public key; the relay then sends PEER to both (each with the other's key) and forwards
// every sealed frame between them. Pings are answered by the relay itself. It also serves the
// technician's console at "/" and the list of enrolled hosts online at /api/console/hosts, under
// the access policy of access_policy.hpp.
//
// It runs on its own thread and must survive any input. Faults can be scripted for tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol/msg_type.hpp"
#include "tools/dev-relay/enrolment_service.hpp"
#include "tools/dev-relay/host_pins.hpp"

namespace vazodizovo::dev {

struct RelayOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 0;  // 0: any free port
    // Serve wss with a fresh certificate; its ca.pem is written here.
    std::optional<std::filesystem::path> tlsDir;
    std::int64_t expiresIn = 600;  // lifetime of a code, in seconds
    // Host id and base64url identity trusted besides those enrolled here; enrolled HELLOs of
    // other hosts, or whose attestation fails, are closed with 4404.
    std::vector<std::pair<std::string, std::string>> pins;
    // Where the identities enrolled here are kept across runs; read at construction (a file that
    // cannot be read is refused there).
    std::optional<std::filesystem::path> pinsFile;
    // The technician's console served at "/" (read at start; none: no console).
    std::optional<std::filesystem::path> consoleDir;
    // When not empty, viewers and the console's API must show it (relays bound off loopback).
    std::string operatorToken;
};

class DevRelay {
  public:
    // Throws std::runtime_error when the pins file cannot be read.
    explicit DevRelay(RelayOptions options);
    ~DevRelay();
    DevRelay(const DevRelay&) = delete;
    DevRelay& operator=(const DevRelay&) = delete;

    // Binds and starts serving; throws when the port cannot be bound.
    void start();
    void stop();

    unsigned short port() const;
    // ws://host:port/ws/agent or wss://...
    std::string agentUrl() const;
    // http://host:port/ or https://..., where the console is served.
    std::string consoleUrl() const;
    // The CA file clients must trust (wss only).
    std::optional<std::filesystem::path> caFile() const;

    // Scripted faults, applied to every agent connected now.
    void closeAgents(int code, const std::string& reason);
    void dropAgents();  // without a close frame
    // Agent connections accepted from now on read slowly through a small receive buffer.
    void setSlowReading(bool on);
    // Agent connections accepted from now on get this socket receive buffer (0: the system's),
    // so that what a paused relay leaves unread backs up into the agent quickly.
    void setAgentReceiveBuffer(int bytes);
    // Agents connected now stop reading their sockets, after the message being read, until
    // resumeAgentReading(): what they send waits in the kernel's buffers, then in theirs.
    void pauseAgentReading();
    void resumeAgentReading();
    // Agent connections accepted from now on stop reading for this long after each message of
    // this type they send: whatever follows it (a close frame, say) waits.
    void pauseAgentsAfter(MsgType type, std::chrono::milliseconds pause);

    // The enrolment endpoints served on the same host and port (scriptable, and its pins).
    EnrolmentService& enrolment();
    // Trusts one more host identity (see RelayOptions::pins); throws std::invalid_argument.
    void pinHost(const std::string& hostID, const std::string& identity);

    // Observations.
    std::vector<std::string> issuedCodes() const;
    int helloCount() const;
    int forwardedFrames() const;
    // The close code and reason of every agent that closed its connection with a close frame.
    std::vector<std::pair<int, std::string>> agentCloses() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vazodizovo::dev

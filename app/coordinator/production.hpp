#pragma once
// The production wiring of the coordinator: the agent runtime and the enrolment ceremony adapted
// to the coordinator's handles, the permission, secure-input and capture probes of the X display,
// and the host identity over the process-wide keychain.
#include <memory>
#include <optional>
#include <string>

#include "app/coordinator/handles.hpp"
#include "app/coordinator/session_coordinator.hpp"
#include "core/runtime/agent_runtime.hpp"
#include "core/runtime/runtime_factory.hpp"

namespace vazodizovo {

class AgentRuntimeHandle final : public RuntimeHandle {
  public:
    explicit AgentRuntimeHandle(std::shared_ptr<AgentRuntime> runtime)
        : runtime_(std::move(runtime)) {}
    void setOnConsentRequested(std::function<void(const std::string&)> handler) override {
        runtime_->setOnConsentRequested(std::move(handler));
    }
    void start() override { runtime_->start(); }
    void confirmFingerprint() override { runtime_->confirmFingerprint(); }
    void refuseFingerprint() override { runtime_->refuseFingerprint(); }
    void terminateForSignal() override { runtime_->terminateForSignal(); }
    bool waitUntilClosed(std::chrono::milliseconds timeout) override {
        return runtime_->waitUntilClosed(timeout);
    }
    const std::shared_ptr<AgentRuntime>& runtime() const noexcept { return runtime_; }

  private:
    std::shared_ptr<AgentRuntime> runtime_;
};

struct ProductionSettings {
    // The X display; empty means $DISPLAY.
    std::string display;
    // Replaces the environment's relay address.
    std::optional<std::string> relayURL;
    // The secure-input probe the runtimes share with the poll; none: productionDependencies
    // makes it.
    std::shared_ptr<SecureInputProbe> secureInput = nullptr;
};

// The runtime factory of the application (blocks: display server, keychain).
MakeRuntime productionRuntime(std::shared_ptr<HostIdentity> identity,
                              const ProductionSettings& settings = {});

// The ceremony factory: the runtime's relay address, the displays of the X display, the
// WebSocket transport, the system keep-alive clock and the enrolment API on the relay's host.
// Fails with RelayAddressError when the address gives no enrolment endpoint.
MakeCeremony productionCeremony(std::shared_ptr<HostIdentity> identity,
                                const ProductionSettings& settings = {});

// Everything but `deliver` (and the shell's actions), from the real machine. Blocks on the
// keychain's first use.
SessionCoordinator::Dependencies productionDependencies(const ProductionSettings& settings = {});

}  // namespace vazodizovo

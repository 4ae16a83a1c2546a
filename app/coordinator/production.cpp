/*
 * Adapts the enrolment ceremony and the runtime factory to the coordinator's handle interfaces,
 * and assembles the coordinator's dependencies for the real machine. productionDependencies makes
 * a single secure-input probe when none is given and takes the host identity from the process-wide
 * keychain. It then builds both factories around that one identity. The ceremony factory works out
 * the relay address and the enrolment endpoint and lists the displays at each call before making a
 * ceremony. The permission closures all share one Permissions object.
 */
#include "app/coordinator/production.hpp"

#include "core/identity/enrolment_api_http.hpp"
#include "core/identity/enrolment_ceremony.hpp"
#include "core/identity/enrolment_failure.hpp"
#include "core/input/secure_input.hpp"
#include "core/media/displays.hpp"
#include "core/runtime/permissions.hpp"
#include "core/tunnel/keep_alive_clock.hpp"
#include "core/tunnel/websocket_transport.hpp"

namespace vazodizovo {
namespace {

// Forwards each call to the wrapped ceremony. It adapts two of them: the session payload is
// reduced to its code, and the close cause is wrapped.
class EnrolmentCeremonyHandle final : public CeremonyHandle {
  public:
    explicit EnrolmentCeremonyHandle(std::shared_ptr<EnrolmentCeremony> ceremony)
        : ceremony_(std::move(ceremony)) {}
    void setOnSession(std::function<void(const std::string&)> handler) override {
        ceremony_->setOnSession([handler = std::move(handler)](const SessionPayload& session) {
            handler(session.code);
        });
    }
    void setOnPaired(std::function<void(const std::string&, const std::string&)> h) override {
        ceremony_->setOnPaired(std::move(h));
    }
    void setOnClosed(std::function<void(ErrorPtr)> handler) override {
        // Whatever the cause, including none, the handler receives a non-null exception built by
        // EnrolmentFailure::sessionLost. The coordinator's failEnrolment therefore always gets an
        // error from a close.
        ceremony_->setOnClosed([handler = std::move(handler)](ErrorPtr cause) {
            handler(std::make_exception_ptr(EnrolmentFailure::sessionLost(cause)));
        });
    }
    void setOnWarn(std::function<void(const std::string&)> handler) override {
        ceremony_->setWarn(std::move(handler));
    }
    void start() override { ceremony_->start(); }
    EnrolmentRecord confirm() override { return ceremony_->confirm(); }
    void refuse() override { ceremony_->refuse(); }
    void cancel() override { ceremony_->cancel(); }

  private:
    std::shared_ptr<EnrolmentCeremony> ceremony_;
};

// An explicit relayURL in the settings wins over the address taken from the environment.
std::string relayFor(const ProductionSettings& settings) {
    return settings.relayURL ? RuntimeFactory::relayURL(settings.relayURL)
                             : RuntimeFactory::relayURLFromEnvironment();
}

}  // namespace

MakeRuntime productionRuntime(std::shared_ptr<HostIdentity> identity,
                              const ProductionSettings& settings) {
    RuntimeFactory::Settings runtimeSettings;
    runtimeSettings.display = settings.display;
    runtimeSettings.relayURL = settings.relayURL;
    runtimeSettings.secureInput = settings.secureInput;
    // The production runtime factory is built once. Each call of the returned function wraps a
    // newly made AgentRuntime in an AgentRuntimeHandle.
    auto make = RuntimeFactory::productionRuntime(std::move(identity), runtimeSettings);
    return [make](EventSink sink) -> std::shared_ptr<RuntimeHandle> {
        return std::make_shared<AgentRuntimeHandle>(make(std::move(sink)));
    };
}

MakeCeremony productionCeremony(std::shared_ptr<HostIdentity> identity,
                                const ProductionSettings& settings) {
    // The settings are copied into the closure; the identity is shared with the rest of the
    // dependencies.
    return [identity, settings](const std::string& code, const std::string& hostName,
                                bool forceAllowed) -> std::shared_ptr<CeremonyHandle> {
        // When the keychain gave no store, the identity is null and every ceremony fails here;
        // startEnrolment turns that throw into a Failed step.
        if (!identity) {
            throw HostIdentityError::notEnrolled();
        }
        const auto url = relayFor(settings);
        // The endpoint is derived from the relay address and the completion path. An address that
        // yields none fails with RelayAddressError.
        const auto endpoint =
            HTTPEnrolmentAPI::forAgentWebSocket(url, HTTPEnrolmentAPI::completePath);
        if (!endpoint) {
            throw RelayAddressError::unusable(url, "aucun point d'enrôlement n'en découle");
        }
        std::vector<DisplayDescriptor> displays;
        // The displays are listed each time a ceremony is made, so each ceremony gets the screens
        // present at that moment.
        for (const auto& display : SystemDisplayEnumerator(settings.display).displays()) {
            displays.push_back(display.descriptor());
        }
        auto ceremony = EnrolmentCeremony::make(url, code, hostName, forceAllowed, identity,
                                                std::make_shared<HTTPEnrolmentAPI>(*endpoint),
                                                std::move(displays), WebSocketTransport::factory(),
                                                std::make_shared<SystemKeepAliveClock>());
        return std::make_shared<EnrolmentCeremonyHandle>(std::move(ceremony));
    };
}

SessionCoordinator::Dependencies productionDependencies(const ProductionSettings& given) {
    // A copy, so that a missing secure-input probe can be filled in without touching the caller's
    // settings.
    ProductionSettings settings = given;
    if (!settings.secureInput) {
        // One probe for the process: the injector of every runtime and the poll reuse its
        // answer, so the keyboard is never grabbed twice a second. It reads off until a runtime
        // switches sharing on at consent.
        settings.secureInput = makeSystemSecureInputProbe({settings.display});
    }
    SessionCoordinator::Dependencies d;
    const auto& keychain = HostKeychain::shared();
    d.keychainMode = keychain.mode();
    // The identity is null when the keychain has no store; the runtime and ceremony factories
    // receive that null as well.
    d.identity = keychain.store() ? std::make_shared<HostIdentity>(keychain.store()) : nullptr;
    d.makeRuntime = productionRuntime(d.identity, settings);
    d.makeCeremony = productionCeremony(d.identity, settings);

    // An empty display name becomes nullopt for the permission probe.
    auto probe = makeSystemPermissionProbe(
        settings.display.empty() ? std::nullopt : std::optional<std::string>(settings.display));
    auto permissions = std::make_shared<Permissions>(probe);
    d.probePermissions = [permissions] { return PermissionsSnapshot::from(permissions->status()); };
    d.probeSecureInput = [secureInput = settings.secureInput] {
        return secureInput->isSecureInput();
    };
    // Capture counts as possible only with the screen-recording permission and at least one
    // display found.
    d.probeCapture = [permissions, display = settings.display] {
        return permissions->hasScreenRecording() &&
               !SystemDisplayEnumerator(display).displays().empty();
    };
    d.askScreenRecording = [permissions] { permissions->requestScreenRecording(); };
    d.askAccessibility = [permissions] { permissions->requestAccessibility(true); };
    d.openScreenRecordingSettings = [permissions] { permissions->openScreenRecordingSettings(); };
    d.openAccessibilitySettings = [permissions] { permissions->openAccessibilitySettings(); };
    return d;
}

}  // namespace vazodizovo

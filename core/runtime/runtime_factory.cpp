#include "core/runtime/runtime_factory.hpp"

#include <cstdlib>

#include "core/identity/host_identity.hpp"
#include "core/identity/keychain_policy.hpp"
#include "core/input/clipboard.hpp"
#include "core/input/clipboard_guard.hpp"
#include "core/input/event_poster.hpp"
#include "core/media/capture.hpp"
#include "core/media/capture_error.hpp"
#include "core/media/displays.hpp"
#include "core/tunnel/websocket_transport.hpp"

namespace vazodizovo {

RelayAddressError RelayAddressError::unusable(const std::string& address, const std::string& why) {
    return RelayAddressError(std::string(prefix) + "« " + address + " » (" + why + ")", address);
}

namespace RuntimeFactory {

std::string relayURL(const std::optional<std::string>& configured) {
    std::string url = configured ? *configured : std::string(builtInRelayURL);
    try {
        RelayUrl::parse(url);
    } catch (const std::exception& e) {
        throw RelayAddressError::unusable(url, e.what());
    }
    return url;
}

std::string relayURLFromEnvironment() {
    const char* value = std::getenv(relayVariable);
    return relayURL(value ? std::optional<std::string>(value) : std::nullopt);
}

std::shared_ptr<HostIdentity> keychainIdentity() {
    const auto& store = HostKeychain::shared().store();
    return store ? std::make_shared<HostIdentity>(store) : nullptr;
}

std::shared_ptr<AgentRuntime> makeRuntime(AgentRuntime::Present present,
                                          std::shared_ptr<HostIdentity> identity,
                                          const Settings& settings) {
    auto url = settings.relayURL ? relayURL(settings.relayURL) : relayURLFromEnvironment();

    auto displays = SystemDisplayEnumerator(settings.display).displays();
    if (displays.empty()) {
        throw CaptureError::noDisplay();
    }

    AgentRuntime::Options o;
    o.url = std::move(url);
    o.displays = std::move(displays);
    o.initialDisplay = o.displays.front().id;
    o.maxWidth = maxWidth;
    o.maxFPS = maxFPS;
    o.maxBitrate = maxBitrate;
    o.identity = std::move(identity);
    o.enrolmentCode = settings.enrolmentCode;
    o.reconnection = settings.reconnection;
    o.present = std::move(present);
    o.transport = WebSocketTransport::factory();
    o.makeEncoder = [tuning = settings.encoder](H264Encoder::Settings s,
                                                H264Encoder::SampleHandler onSample) {
        return makeH264Encoder(s, std::move(onSample), tuning);
    };
    EventPosterOptions posterOptions;
    posterOptions.display = settings.display;
    posterOptions.secureInput = settings.secureInput;
    auto poster = makeSystemEventPoster(posterOptions);
    o.makeInjector = [poster](const PointerGeometry& geometry) {
        return std::make_shared<InputInjector>(geometry, poster);
    };
    ClipboardOptions clipboardOptions;
    clipboardOptions.display = settings.display;
    o.clipboard = std::make_shared<ClipboardGuard>(makeSystemClipboard(clipboardOptions));
    o.makeCapture = [name = settings.display](DisplayInfo display, CaptureOptions options,
                                              ScreenCapture::SampleHandler onSample,
                                              ScreenCapture::FailureHandler onFailure) {
        return makeScreenCapture(std::move(display), std::move(options), std::move(onSample),
                                 std::move(onFailure), name);
    };
    return AgentRuntime::create(std::move(o));
}

MakeRuntime productionRuntime(std::shared_ptr<HostIdentity> identity, Settings settings) {
    return [identity = std::move(identity),
            settings = std::move(settings)](AgentRuntime::Present present) {
        return makeRuntime(std::move(present), identity, settings);
    };
}

}  // namespace RuntimeFactory
}  // namespace vazodizovo

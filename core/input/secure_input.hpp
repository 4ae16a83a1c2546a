#pragma once
// Whether another program currently swallows synthetic keystrokes (a password prompt). One
// probe serves the whole process: the injector asks it before every key and the application's
// poll asks it once a second, and both get the same cached answer.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vazodizovo {

class SecureInputProbe {
  public:
    virtual ~SecureInputProbe() = default;
    // Off unless a session is sharing. Safe from any thread.
    virtual bool isSecureInput() = 0;
    // A session starts or stops sharing: a probe that disturbs the person runs only meanwhile.
    virtual void setSharing(bool sharing) = 0;
};

struct SecureInputOptions {
    std::string display;  // X11 only; empty: $DISPLAY
    // Clock of the once-a-second limit.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The probe of the platform backend this process runs (core/support/platform_backend.hpp);
// where nothing tells (a compositor keeps password fields to itself), it always reads off.
std::shared_ptr<SecureInputProbe> makeSystemSecureInputProbe(SecureInputOptions options = {});

}  // namespace vazodizovo

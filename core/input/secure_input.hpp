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

struct X11SecureInputOptions {
    std::string display;  // empty: $DISPLAY
    // Clock of the once-a-second limit.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// X11: another client holds a keyboard grab exactly when a grab attempt of ours is refused. The
// attempt takes the keyboard for an instant, so it is made at most once a second, only while
// sharing, on a connection of its own (opened at the first probe, opened again once broken).
// Without a display the answer is no.
std::shared_ptr<SecureInputProbe> makeX11SecureInputProbe(X11SecureInputOptions options = {});

}  // namespace vazodizovo

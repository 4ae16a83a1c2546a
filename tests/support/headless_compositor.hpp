#pragma once
// A private GNOME compositor for one test: its own D-Bus session and runtime directory, then
// PipeWire, WirePlumber and the compositor headless with virtual monitors, each stopped on
// destruction. The test process is pointed at them (session bus, runtime directory, Wayland
// display, session type), as an agent started in that session would be.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vazodizovo::test {

class HeadlessCompositor {
  public:
    struct Options {
        std::vector<std::string> monitors = {"1280x800"};  // one --virtual-monitor each
        // The logical layout mode (monitor scales change the layout's coordinates), which
        // needs the compositor's "scale-monitor-framebuffer" experimental feature.
        bool logicalLayout = false;
    };
    HeadlessCompositor() : HeadlessCompositor(Options{}) {}
    explicit HeadlessCompositor(Options options);
    ~HeadlessCompositor();
    HeadlessCompositor(const HeadlessCompositor&) = delete;
    HeadlessCompositor& operator=(const HeadlessCompositor&) = delete;

    const std::string& waylandDisplay() const { return wayland_; }
    const std::string& busAddress() const { return bus_; }
    const std::string& runtimeDir() const { return runtime_; }
    // The environment of a program started in this session (KEY=VALUE).
    std::vector<std::string> environment() const;

    pid_t compositorPid() const { return mutter_; }
    // Ends the compositor alone (PipeWire and the bus stay).
    void stopCompositor();
    // Gives the first monitor this scale (its mode kept), through DisplayConfig.
    bool setScale(double scale, const std::string& mode) const;
    // Runs a command in the session; returns its exit status.
    int run(const std::vector<std::string>& args) const;

  private:
    pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1) const;
    void stop(pid_t& pid);

    std::string runtime_;
    std::string bus_;
    std::string wayland_ = "ovane-wayland-test";
    pid_t dbus_ = -1;
    pid_t pipewire_ = -1;
    pid_t wireplumber_ = -1;
    pid_t mutter_ = -1;
};

// The test client (tests/support/wayland_client) in a compositor's session: a fullscreen
// surface of four colours (top-left red, top-right green, bottom-left blue, bottom-right
// white) that reports what it receives, one line each.
class WaylandTestClient {
  public:
    explicit WaylandTestClient(const HeadlessCompositor& compositor);
    ~WaylandTestClient();
    WaylandTestClient(const WaylandTestClient&) = delete;
    WaylandTestClient& operator=(const WaylandTestClient&) = delete;

    // Waits for a line starting with `prefix`; returns it (empty on time-out). Lines before
    // it are consumed.
    std::string waitFor(const std::string& prefix,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void send(const std::string& line);
    // Every line received so far and not consumed.
    std::vector<std::string> drain();

  private:
    std::string readLine(std::chrono::steady_clock::time_point deadline);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// "text" in the client's hex form.
std::string hexOf(const std::string& text);

}  // namespace vazodizovo::test

#pragma once
// A private X server for one test: Xvfb with -displayfd (no clashes under ctest -j), stopped on
// destruction.
#include <string>
#include <vector>

#include <sys/types.h>

namespace vazodizovo::test {

class Xvfb {
  public:
    struct Options {
        int width = 640;
        int height = 480;
        std::vector<std::string> extraArgs;  // e.g. {"-extension", "XTEST"}
        // Start with access control: a private authority file holding a trusted cookie.
        // Clients then need XAUTHORITY (see authFile()); use with {"+extension", "SECURITY"}.
        bool withAuth = false;
    };
    Xvfb() : Xvfb(Options{}) {}
    explicit Xvfb(Options options);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", ready to connect to.
    const std::string& display() const { return display_; }
    // The authority file with the trusted cookie (withAuth), else empty.
    const std::string& authFile() const { return authFile_; }
    // A new authority file holding an untrusted cookie (SECURITY extension), made by xauth.
    std::string makeUntrustedAuthFile() const;
    // Defines a RandR monitor, e.g. ("left", "160/0x240/0+0+0", "screen" or "none").
    void setMonitor(const std::string& name, const std::string& geometry,
                    const std::string& output) const;
    void deleteMonitor(const std::string& name) const;
    // Changes the screen's resolution (RandR mode of its output), at most to its starting size.
    void setScreenSize(int width, int height) const;
    // Freezes the server (it stops answering) or lets it go on.
    void pause(bool paused) const;
    // Runs a command with DISPLAY (and XAUTHORITY) of this server; returns its exit status.
    int run(std::vector<std::string> args) const;

  private:
    pid_t pid_ = -1;
    std::string display_;
    std::string authDir_;
    std::string authFile_;
};

}  // namespace vazodizovo::test

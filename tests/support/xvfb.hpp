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
    };
    Xvfb() : Xvfb(Options{}) {}
    explicit Xvfb(Options options);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", ready to connect to.
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace vazodizovo::test

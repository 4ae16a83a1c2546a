#pragma once
#include <optional>

namespace vazodizovo {

// Thins a stream of pictures to at most maxFPS per second. Not thread-safe by itself: its owner
// calls it under its own lock.
class FrameDecimator {
  public:
    static constexpr double tolerance = 0.02;

    explicit FrameDecimator(int maxFPS) : maxFPS_(maxFPS) {}

    // t in seconds (not finite: the picture has no valid time). Accepting a finite time makes it
    // the reference; time going backwards is accepted.
    bool accept(double t);
    void setMaxFPS(int maxFPS) { maxFPS_ = maxFPS; }
    int maxFPS() const noexcept { return maxFPS_; }
    double minimumInterval() const noexcept { return 1.0 / static_cast<double>(maxFPS_); }
    std::optional<double> lastAccepted() const noexcept { return lastAccepted_; }

  private:
    int maxFPS_;
    std::optional<double> lastAccepted_;
};

}  // namespace vazodizovo

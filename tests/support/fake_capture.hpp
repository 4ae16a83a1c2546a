#pragma once
// A ScreenCapture for unit tests: the test decides when it starts, what it delivers and when it
// fails. Every capture a FakeCaptureFactory makes is kept for inspection.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/media/capture.hpp"

namespace vazodizovo::test {

class FakeScreenCapture : public ScreenCapture {
  public:
    using ScreenCapture::ScreenCapture;

    // start() completes at once with this error (null: success), unless holdStart() was called.
    void setStartError(ErrorPtr error);
    void holdStart();
    // Completes a held start.
    void completeStart(ErrorPtr error = nullptr);

    void start(StartCompletion done) override;
    void stop() override;
    void requestPicture() override;

    // Delivers a picture of the output size (on the caller's thread), unless stopped.
    void deliver(std::int64_t ptsMicros);
    void deliver(const CapturedSample& sample);
    // Reports a stream failure, unless stopped.
    void fail(ErrorPtr error);

    bool started() const;
    bool stopped() const;
    int pictureRequests() const;

  private:
    mutable std::mutex mutex_;
    ErrorPtr startError_;
    bool hold_ = false;
    StartCompletion pending_;
    bool started_ = false;
    bool stopped_ = false;
    int pictureRequests_ = 0;
};

class FakeCaptureFactory {
  public:
    ScreenCaptureFactory factory();
    std::vector<std::shared_ptr<FakeScreenCapture>> made() const;
    std::shared_ptr<FakeScreenCapture> last() const;

  private:
    struct State {
        std::mutex mutex;
        std::vector<std::shared_ptr<FakeScreenCapture>> made;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vazodizovo::test

/*
 * Implements a test double for screen capture: tests choose how start() completes, push samples or
 * failures through the handlers given at construction, and read back counters. One mutex guards
 * the start, stop and request state. Handlers and completions are called outside that lock, so a
 * handler may call back into the fake without deadlocking. After holdStart(), start() parks its
 * completion in pending_ until completeStart() runs it with the chosen error. The function
 * returned by FakeCaptureFactory::factory() shares one State with the factory object, so every
 * capture it makes is recorded even after that function is copied elsewhere.
 */
#include "tests/support/fake_capture.hpp"

namespace vazodizovo::test {

void FakeScreenCapture::setStartError(ErrorPtr error) {
    std::lock_guard lock(mutex_);
    startError_ = std::move(error);
}

void FakeScreenCapture::holdStart() {
    std::lock_guard lock(mutex_);
    hold_ = true;
}

void FakeScreenCapture::completeStart(ErrorPtr error) {
    // The pending completion is moved out under the lock and run after the lock is released. With
    // no held start, done stays empty and only started_ changes.
    StartCompletion done;
    {
        std::lock_guard lock(mutex_);
        done = std::move(pending_);
        pending_ = nullptr;
        started_ = !error;
    }
    if (done) {
        done(std::move(error));
    }
}

void FakeScreenCapture::start(StartCompletion done) {
    ErrorPtr error;
    {
        std::lock_guard lock(mutex_);
        // hold_ is never cleared, so every later start() is parked as well. A second held start
        // overwrites the first pending completion.
        if (hold_) {
            pending_ = std::move(done);
            return;
        }
        // The error is copied rather than moved, so the same error answers every start.
        error = startError_;
        started_ = !error;
    }
    if (done) {
        done(std::move(error));
    }
}

void FakeScreenCapture::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

void FakeScreenCapture::requestPicture() {
    std::lock_guard lock(mutex_);
    ++pictureRequests_;
}

void FakeScreenCapture::deliver(std::int64_t ptsMicros) {
    CapturedSample s;
    s.image = std::make_shared<I420Picture>(outputWidth(), outputHeight());
    s.presentationMicros = ptsMicros;
    // One frame's length at the configured rate: maxFPS 30 gives 33333 µs. A zero or negative rate
    // is clamped to 1 and gives 1000000 µs.
    s.durationMicros = 1'000'000 / std::max(1, options().maxFPS);
    deliver(s);
}

void FakeScreenCapture::deliver(const CapturedSample& sample) {
    // After stop(), samples are dropped silently, and so are failures.
    if (stopped()) {
        return;
    }
    if (onSample()) {
        onSample()(sample);
    }
}

void FakeScreenCapture::fail(ErrorPtr error) {
    if (stopped()) {
        return;
    }
    if (onFailure()) {
        onFailure()(std::move(error));
    }
}

bool FakeScreenCapture::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool FakeScreenCapture::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

int FakeScreenCapture::pictureRequests() const {
    std::lock_guard lock(mutex_);
    return pictureRequests_;
}

ScreenCaptureFactory FakeCaptureFactory::factory() {
    return [state = state_](DisplayInfo display, CaptureOptions options,
                            ScreenCapture::SampleHandler onSample,
                            ScreenCapture::FailureHandler onFailure) {
        auto capture = std::make_shared<FakeScreenCapture>(
            std::move(display), std::move(options), std::move(onSample), std::move(onFailure));
        std::lock_guard lock(state->mutex);
        state->made.push_back(capture);
        // Each capture is recorded under the shared lock before it is returned as the base type.
        return std::shared_ptr<ScreenCapture>(capture);
    };
}

std::vector<std::shared_ptr<FakeScreenCapture>> FakeCaptureFactory::made() const {
    std::lock_guard lock(state_->mutex);
    return state_->made;
}

std::shared_ptr<FakeScreenCapture> FakeCaptureFactory::last() const {
    std::lock_guard lock(state_->mutex);
    return state_->made.empty() ? nullptr : state_->made.back();
}

}  // namespace vazodizovo::test

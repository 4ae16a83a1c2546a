#pragma once
// A capture whose work runs on a thread of its own: started once, stopped promptly, the thread
// joined (or left to finish on its own when the stop comes from a delivery on it).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/media/capture.hpp"
#include "core/support/task_queue.hpp"

namespace vazodizovo {

// What a capture hands its worker: everything is fixed at construction.
struct CaptureSetup {
    DisplayInfo display;
    CaptureOptions options;
    OutputSize output;
    ScreenCapture::SampleHandler onSample;
    ScreenCapture::FailureHandler onFailure;
};

// The capture's work, run on the capture's thread; asked to stop or to deliver from any thread.
class CaptureWorker {
  public:
    virtual ~CaptureWorker() = default;
    // Sets up, reports through `done` (once), then delivers until stopped or failed.
    virtual void run(const ScreenCapture::StartCompletion& done) = 0;
    // Prompt: ends run() soon, and no picture or failure is delivered once it is asked.
    virtual void requestStop() = 0;
    virtual void requestPicture() = 0;
};

class ThreadedScreenCapture final : public ScreenCapture {
  public:
    using MakeWorker = std::function<std::shared_ptr<CaptureWorker>(CaptureSetup)>;

    // `threadName` (at most 15 characters) names the capture's thread.
    ThreadedScreenCapture(DisplayInfo display, CaptureOptions options, SampleHandler onSample,
                          FailureHandler onFailure, std::string threadName,
                          const MakeWorker& makeWorker);
    ~ThreadedScreenCapture() override;

    void start(StartCompletion done) override;
    void stop() override;
    void requestPicture() override;

  private:
    const std::shared_ptr<CaptureWorker> worker_;
    const std::string threadName_;
    std::mutex mutex_;
    bool started_ = false;
    std::unique_ptr<TaskThread> thread_;
};

}  // namespace vazodizovo

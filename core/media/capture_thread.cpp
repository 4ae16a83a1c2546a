/*
 * Runs a CaptureWorker on a TaskThread created at the first start. start posts the worker's run,
 * stop asks the worker to stop and then stops the thread, and requestPicture goes straight to the
 * worker.
 */
#include "core/media/capture_thread.hpp"

#include "core/media/capture_error.hpp"

namespace vazodizovo {

ThreadedScreenCapture::ThreadedScreenCapture(DisplayInfo display, CaptureOptions options,
                                             SampleHandler onSample, FailureHandler onFailure,
                                             std::string threadName, const MakeWorker& makeWorker)
    : ScreenCapture(std::move(display), std::move(options), std::move(onSample),
                    std::move(onFailure)),
      worker_(makeWorker(CaptureSetup{this->display(), this->options(),
                                      OutputSize{outputWidth(), outputHeight()}, this->onSample(),
                                      this->onFailure()})),
      threadName_(std::move(threadName)) {}

ThreadedScreenCapture::~ThreadedScreenCapture() {
    stop();
}

void ThreadedScreenCapture::start(StartCompletion done) {
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            started_ = true;
            thread_ = std::make_unique<TaskThread>(threadName_);
            // The task holds its own reference, so the worker lives as long as run() does, even
            // past this object.
            thread_->post([worker = worker_, done = std::move(done)] { worker->run(done); });
            return;
        }
    }
    if (done) {
        done(std::make_exception_ptr(CaptureError::streamFailed("capture déjà démarrée")));
    }
}

void ThreadedScreenCapture::stop() {
    worker_->requestStop();
    std::unique_ptr<TaskThread> thread;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the mutex: a later stop, the destructor's included, finds null and stops
        // nothing twice.
        thread = std::move(thread_);
    }
    if (thread) {
        // From a delivery on the capture thread, the loop ends once that delivery returns.
        thread->stop();
    }
}

void ThreadedScreenCapture::requestPicture() {
    worker_->requestPicture();
}

}  // namespace vazodizovo

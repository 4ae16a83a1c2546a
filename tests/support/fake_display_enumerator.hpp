#pragma once
// A display list for unit tests: a fixed list, or a CaptureError.
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "core/media/capture_error.hpp"
#include "core/media/displays.hpp"

namespace vazodizovo::test {

class FakeDisplayEnumerator : public DisplayEnumerating {
  public:
    explicit FakeDisplayEnumerator(std::vector<DisplayInfo> list = {}) : list_(std::move(list)) {}

    std::vector<DisplayInfo> displays() override {
        ++calls_;
        std::lock_guard lock(mutex_);
        if (error_) {
            throw *error_;
        }
        return list_;
    }
    void setDisplays(std::vector<DisplayInfo> list) {
        std::lock_guard lock(mutex_);
        list_ = std::move(list);
        error_.reset();
    }
    void setError(CaptureError error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }
    int calls() const { return calls_; }

    // A display as the platform describes it: name by position, scale from the sizes.
    static DisplayInfo display(int id, int pixelWidth, int pixelHeight, double scale = 1.0,
                               bool builtIn = false, int originX = 0, int originY = 0);

  private:
    std::mutex mutex_;
    std::vector<DisplayInfo> list_;
    std::optional<CaptureError> error_;
    std::atomic<int> calls_{0};
};

}  // namespace vazodizovo::test

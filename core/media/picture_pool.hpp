#pragma once
// The small pool of pictures a capture delivers from.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/media/picture.hpp"

namespace vazodizovo {

// At most `depth` pictures out at once; a picture comes back when its last holder lets go.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
  public:
    PicturePool(int width, int height, int depth)
        : width_(width), height_(height), depth_(std::max(1, depth)) {}

    std::shared_ptr<I420Picture> acquire() {
        std::unique_ptr<I420Picture> p;
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                p = std::move(free_.back());
                free_.pop_back();
            } else if (created_ < depth_) {
                ++created_;
            } else {
                return nullptr;
            }
        }
        if (!p) {
            p = std::make_unique<I420Picture>(width_, height_);
        }
        std::weak_ptr<PicturePool> pool = weak_from_this();
        return {p.release(), [pool](I420Picture* raw) {
                    std::unique_ptr<I420Picture> back(raw);
                    if (auto self = pool.lock()) {
                        std::lock_guard lock(self->mutex_);
                        self->free_.push_back(std::move(back));
                    }
                }};
    }

  private:
    std::mutex mutex_;
    int width_;
    int height_;
    int depth_;
    int created_ = 0;
    std::vector<std::unique_ptr<I420Picture>> free_;
};

}  // namespace vazodizovo

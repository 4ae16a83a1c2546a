#pragma once
// An event poster that records what it is given, with switches for the platform's answers.
#include <functional>
#include <mutex>
#include <vector>

#include "core/input/event_poster.hpp"

namespace vazodizovo::test {

class RecordingPoster : public EventPoster {
  public:
    bool canCreate(const InputEvent& event) override;
    void post(const InputEvent& event) override;
    bool isAccessibilityGranted() override;
    bool isSecureInput() override;
    void restoreSettings() override;
    void setSharing(bool sharing) override;

    void setAccessibilityGranted(bool granted);
    void setSecureInput(bool secure);
    // Events for which this returns false cannot be created.
    void setRefuse(std::function<bool(const InputEvent&)> refuse);

    std::vector<InputEvent> posted() const;
    std::vector<InputEvent> takePosted();
    int restoreCount() const;
    // Every setSharing() received, in order.
    std::vector<bool> sharingChanges() const;

  private:
    mutable std::mutex lock_;
    bool granted_ = true;
    bool secure_ = false;
    std::function<bool(const InputEvent&)> refuse_;
    std::vector<InputEvent> posted_;
    int restores_ = 0;
    std::vector<bool> sharingChanges_;
};

}  // namespace vazodizovo::test

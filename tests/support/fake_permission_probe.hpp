#pragma once
// A permission probe for tests: answers what it is told and records what was asked of it.
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/permissions.hpp"

namespace vazodizovo {

class FakePermissionProbe final : public PermissionProbe {
  public:
    void setScreenRecording(bool granted);
    void setAccessibility(bool granted);
    // Whether a prompt grants the permission (the person clicks "allow").
    void setPromptGrants(bool grants);
    void setCanOpenURLs(bool canOpen);

    int prompts() const;
    std::vector<std::string> openedURLs() const;

    bool hasScreenRecording() override;
    bool hasAccessibility() override;
    bool requestScreenRecording() override;
    bool requestAccessibility(bool prompt) override;
    bool openURL(std::string_view url) override;

  private:
    mutable std::mutex mutex_;
    bool screenRecording_ = false;
    bool accessibility_ = false;
    bool promptGrants_ = false;
    bool canOpen_ = true;
    int prompts_ = 0;
    std::vector<std::string> opened_;
};

}  // namespace vazodizovo

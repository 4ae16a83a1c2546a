#pragma once
// The window's buttons wired to the coordinator's operations.
#include <memory>

#include "app/coordinator/session_coordinator.hpp"
#include "app/qt/window_view.hpp"

namespace vazodizovo {

class CoordinatorActions final : public ScreenActions {
  public:
    explicit CoordinatorActions(std::weak_ptr<SessionCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}

    void perform(ScreenAction action) override;
    void startEnrolment(const std::string& code, const std::string& hostName,
                        bool forceAllowed) override;
    std::optional<std::string> setForceAllowed(bool allowed) override;
    std::optional<std::string> unenrol() override;

  private:
    std::weak_ptr<SessionCoordinator> coordinator_;
};

// The coordinator's published values, as the window draws them.
WindowSnapshot snapshotOf(const SessionCoordinator& coordinator);

}  // namespace vazodizovo

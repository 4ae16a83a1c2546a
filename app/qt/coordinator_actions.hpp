/*
 * An adapter that implements the ScreenActions interface over a SessionCoordinator held only
 * through a weak pointer, so the window's actions never keep the coordinator alive.
 */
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
    void setForceAllowed(bool allowed, Done done) override;
    void unenrol(Done done) override;

  private:
    // Each call locks this pointer just for its own duration.
    std::weak_ptr<SessionCoordinator> coordinator_;
};

}  // namespace vazodizovo

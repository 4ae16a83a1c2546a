#pragma once
// The window's content: header with the status pill, banners, the current screen, the pinned
// choices and the stop button. It draws what the coordinator published and nothing else; its
// only own state is what the person is typing or has unfolded.
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "app/qt/screen_model.hpp"

class QBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vazodizovo {

// The published values the window is drawn from.
struct WindowSnapshot {
    SessionState state;
    Date now;
    EnrolmentProgress enrolment;
    EnrolmentState enrolmentState = EnrolmentState::notEnrolled();
    KeychainMode keychainMode = KeychainMode::dataProtection();
};

// What the window's buttons reach: the coordinator's operations.
class ScreenActions {
  public:
    virtual ~ScreenActions() = default;
    // Every action without arguments (stop, quit, requestSession, confirmFingerprint, …).
    virtual void perform(ScreenAction action) = 0;
    virtual void startEnrolment(const std::string& code, const std::string& hostName,
                                bool forceAllowed) = 0;
    // The error's text, or none on success.
    virtual std::optional<std::string> setForceAllowed(bool allowed) = 0;
    virtual std::optional<std::string> unenrol() = 0;
};

class VaviriWindowView : public QWidget {
    Q_OBJECT

  public:
    explicit VaviriWindowView(std::shared_ptr<ScreenActions> actions, QWidget* parent = nullptr);
    ~VaviriWindowView() override;

    // Redraws from the published values; parts that did not change are left as they are.
    void render(const WindowSnapshot& snapshot);

    const ScreenModel& model() const noexcept { return model_; }
    const WindowViewState& viewState() const noexcept { return view_; }

    // Runs what a button of the current screen does, as a click would.
    void trigger(ScreenAction action, bool checked = false);
    // Height at which the whole current screen shows without scrolling (for pictures).
    int fullHeight() const;

  protected:
    void mousePressEvent(class QMouseEvent* event) override;

  private:
    void rebuild();
    void fillHeader();
    void fillBanners();
    void fillBody();
    void fillFooter();
    QWidget* makeBlock(const Block& block);
    void setFieldText(ScreenAction field, const QString& text);

    std::shared_ptr<ScreenActions> actions_;
    std::optional<WindowSnapshot> snapshot_;
    WindowViewState view_;
    ScreenModel model_;
    bool built_ = false;

    QLabel* pillDot_ = nullptr;
    QLabel* pillText_ = nullptr;
    QVBoxLayout* banners_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* pinned_ = nullptr;
    QPushButton* stop_ = nullptr;
    QLabel* stopCaption_ = nullptr;
};

}  // namespace vazodizovo

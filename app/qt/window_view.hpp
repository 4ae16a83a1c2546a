#pragma once
// The window's content: header with the status pill, banners, the current screen, the pinned
// choices and the stop button. It draws what the coordinator published and nothing else; its
// only own state is what the person is typing or has unfolded.
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/coordinator/screen_model.hpp"
#include "app/qt/block_widgets.hpp"

class QBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vazodizovo {

// What the window's buttons reach: the coordinator's operations.
class ScreenActions {
  public:
    virtual ~ScreenActions() = default;
    // Every action without arguments (stop, quit, requestSession, confirmFingerprint, …).
    virtual void perform(ScreenAction action) = 0;
    virtual void startEnrolment(const std::string& code, const std::string& hostName,
                                bool forceAllowed) = 0;
    // The error's text, or none on success, later and on the main thread.
    using Done = std::function<void(std::optional<std::string> error)>;
    virtual void setForceAllowed(bool allowed, Done done) = 0;
    virtual void unenrol(Done done) = 0;
};

class VaviriWindowView : public QWidget {
    Q_OBJECT

  public:
    explicit VaviriWindowView(std::shared_ptr<ScreenActions> actions, QWidget* parent = nullptr);
    ~VaviriWindowView() override;

    // Redraws from the published values; parts that did not change are left as they are.
    void render(const ScreenSnapshot& snapshot);

    const ScreenModel& model() const noexcept { return model_; }
    const ScreenViewState& viewState() const noexcept { return view_; }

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
    qtui::BlockHandlers blockHandlers();
    void setFieldText(ScreenAction field, const QString& text);
    // What a settings change does with its answer: the error is shown under `failurePrefix`.
    ScreenActions::Done settingsDone(std::string failurePrefix, bool withdrawal);

    std::shared_ptr<ScreenActions> actions_;
    std::optional<ScreenSnapshot> snapshot_;
    ScreenViewState view_;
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

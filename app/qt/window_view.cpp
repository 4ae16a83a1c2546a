/*
 * Builds and refreshes the main window from a ScreenSnapshot. render stores the snapshot, and
 * rebuild asks buildScreen for a ScreenModel from it plus the window's own view state. Only the
 * sections that differ from the last model are recreated. Clicks flow back through trigger, which
 * changes view state locally or forwards to ScreenActions and then rebuilds. Replies to settings
 * requests arrive later through settingsDone.
 */
#include "app/qt/window_view.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <QWindow>

#include "app/qt/block_widgets.hpp"
#include "app/qt/icons.hpp"
#include "app/qt/style.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {

using namespace qtui;

namespace {

// Empties a layout recursively. Widgets go through deleteLater rather than delete, so a button
// whose click started this rebuild is not destroyed while its handler is still running. Hiding
// each one at once keeps it off screen until it is deleted.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->deleteLater();
            w->hide();
        }
        if (QLayout* child = item->layout()) {
            clearLayout(child);
        }
        delete item;
    }
}

}  // namespace

// Lays out the header, a banner strip, the scrolling body and a footer, from top to bottom. The
// pill, banner layout, scroll area, pinned layout, stop button and caption are kept as members
// because every rebuild refills them in place.
VaviriWindowView::VaviriWindowView(std::shared_ptr<ScreenActions> actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("window"));
    setStyleSheet(windowStyleSheet());
    setAttribute(Qt::WA_StyledBackground);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header: the name, its caption, and the status pill.
    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("header"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 14, 20, 14);
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    names->addWidget(label(std::string(kAppName), "appName"));
    names->addWidget(label(std::string(kAppCaption), "appCaption"));
    headerRow->addLayout(names, 1);
    auto* pill = new QFrame;
    pill->setObjectName(QStringLiteral("pill"));
    auto* pillRow = new QHBoxLayout(pill);
    pillRow->setContentsMargins(10, 5, 12, 5);
    pillRow->setSpacing(7);
    pillDot_ = new QLabel;
    pillDot_->setObjectName(QStringLiteral("pillDot"));
    pillDot_->setFixedSize(10, 10);
    pillText_ = new QLabel;
    pillText_->setObjectName(QStringLiteral("pillText"));
    pillRow->addWidget(pillDot_);
    pillRow->addWidget(pillText_);
    headerRow->addWidget(pill, 0, Qt::AlignVCenter);
    root->addWidget(header);

    auto* bannerBox = new QWidget;
    banners_ = new QVBoxLayout(bannerBox);
    banners_->setContentsMargins(16, 10, 16, 0);
    banners_->setSpacing(8);
    root->addWidget(bannerBox);

    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("screen"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    root->addWidget(scroll_, 1);

    // Footer: pinned choices, then the stop button, always in view.
    auto* footer = new QFrame;
    footer->setObjectName(QStringLiteral("footer"));
    auto* footerBox = new QVBoxLayout(footer);
    footerBox->setContentsMargins(16, 12, 16, 14);
    footerBox->setSpacing(8);
    pinned_ = new QVBoxLayout;
    pinned_->setSpacing(8);
    footerBox->addLayout(pinned_);
    stop_ = new QPushButton;
    stop_->setObjectName(QStringLiteral("stop"));
    stop_->setMinimumHeight(46);
    stop_->setCursor(Qt::PointingHandCursor);
    // The stop button survives every rebuild, so the handler reads model_.stop.action at click
    // time instead of capturing it. A click therefore follows the latest model.
    connect(stop_, &QPushButton::clicked, this, [this] { trigger(model_.stop.action); });
    footerBox->addWidget(stop_);
    stopCaption_ = label({}, "stopCaption");
    stopCaption_->setAlignment(Qt::AlignHCenter);
    footerBox->addWidget(stopCaption_);
    root->addWidget(footer);

    setMinimumWidth(460);
    resize(560, 760);
}

VaviriWindowView::~VaviriWindowView() = default;

void VaviriWindowView::render(const ScreenSnapshot& snapshot) {
    // Leaving the settings or the ceremony forgets what was half done there.
    if (!snapshot.enrolmentState.isEnrolled()) {
        view_.settingsView = {};
    }
    snapshot_ = snapshot;
    rebuild();
}

void VaviriWindowView::rebuild() {
    if (!snapshot_) {
        return;
    }
    ScreenModel next = buildScreen(*snapshot_, view_);
    // An identical model changes nothing. A poll that yields the same snapshot therefore recreates
    // no widgets, and focus and scroll position are kept.
    if (built_ && next == model_) {
        return;
    }
    // Body and pinned blocks are compared together because fillBody recreates both. Header and
    // footer are always refilled, since that only sets text and properties on fixed widgets.
    const bool bodyChanged = !built_ || next.body != model_.body || next.pinned != model_.pinned;
    const bool bannersChanged = !built_ || next.banners != model_.banners;
    model_ = std::move(next);
    built_ = true;
    fillHeader();
    if (bannersChanged) {
        fillBanners();
    }
    if (bodyChanged) {
        fillBody();
    }
    fillFooter();
}

void VaviriWindowView::fillHeader() {
    pillText_->setText(qs(model_.pillText));
    // The radius is half the dot's fixed 10-pixel size, which makes it round.
    pillDot_->setStyleSheet(
        QStringLiteral("background:%1;border-radius:5px;").arg(dotColour(model_.dot).name()));
    pillDot_->setAccessibleName(qs(std::string(StatusPill::colourName(model_.dot))));
}

void VaviriWindowView::fillBanners() {
    clearLayout(banners_);
    for (const auto& b : model_.banners) {
        auto* frame = new QFrame;
        frame->setObjectName(QStringLiteral("banner"));
        frame->setProperty("tone", toneName(b.tone));
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(10);
        row->addWidget(iconLabel(b.icon, b.tone, 22), 0, Qt::AlignTop);
        auto* col = new QVBoxLayout;
        col->setSpacing(4);
        if (!b.title.empty()) {
            col->addWidget(label(b.title, "bannerTitle"));
        }
        col->addWidget(label(b.message, "bannerText"));
        if (b.action != ScreenAction::none) {
            auto* button = new QPushButton(qs(b.actionLabel));
            button->setProperty("tone", "info");
            const auto action = b.action;
            connect(button, &QPushButton::clicked, this, [this, action] { trigger(action); });
            col->addWidget(button, 0, Qt::AlignLeft);
        }
        row->addLayout(col, 1);
        banners_->addWidget(frame);
    }
    banners_->parentWidget()->setVisible(!model_.banners.empty());
}

void VaviriWindowView::fillBody() {
    // The body widget is replaced as a whole, so the scroll offset is read before the replacement
    // and set again afterwards.
    const int scrolled = scroll_->verticalScrollBar()->value();
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("body"));
    auto* box = new QVBoxLayout(body);
    box->setContentsMargins(22, 18, 22, 18);
    box->setSpacing(10);
    for (const auto& block : model_.body) {
        box->addWidget(makeBlockWidget(block, this, blockHandlers()));
    }
    box->addStretch(1);
    // takeWidget gives up the scroll area's ownership of the old body. The old body is deleted
    // later because the click that led here may have come from one of its widgets.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    scroll_->setWidget(body);
    scroll_->verticalScrollBar()->setValue(scrolled);

    clearLayout(pinned_);
    for (const auto& block : model_.pinned) {
        pinned_->addWidget(makeBlockWidget(block, this, blockHandlers()));
    }
}

void VaviriWindowView::fillFooter() {
    stop_->setText(qs(model_.stop.label));
    stop_->setToolTip(qs(model_.stop.help));
    stop_->setAccessibleDescription(qs(model_.stop.help));
    stop_->setEnabled(model_.stop.enabled);
    // setProperty alone does not restyle a widget already on screen. Unpolishing and polishing
    // makes the #stop[red="true"] rules start or stop applying.
    stop_->setProperty("red", model_.stop.red);
    stop_->style()->unpolish(stop_);
    stop_->style()->polish(stop_);
    stopCaption_->setText(qs(model_.stop.caption));
}

BlockHandlers VaviriWindowView::blockHandlers() {
    return {[this](ScreenAction action, bool checked) { trigger(action, checked); },
            [this](ScreenAction field, const QString& text) { setFieldText(field, text); }};
}

void VaviriWindowView::setFieldText(ScreenAction field, const QString& text) {
    // Typing changes only the view state; the field keeps its focus and nothing is redrawn.
    const std::string value = text.toStdString();
    if (field == ScreenAction::editEnrolmentCode) {
        view_.entry.code = value;
    } else if (field == ScreenAction::editHostName) {
        view_.entry.hostName = value;
    } else {
        return;
    }
    // The matching text-field blocks in model_ take the new value too, so model_ agrees with what
    // the field shows. Provided buildScreen fills field values from view_.entry, typing alone then
    // causes no body change at the next rebuild.
    for (auto& block : model_.body) {
        if (block.kind == Block::Kind::textField && block.action == field) {
            block.value = value;
        }
    }
}

void VaviriWindowView::trigger(ScreenAction action, bool checked) {
    // Every path except none and the two edit actions ends in rebuild, so local toggles appear at
    // once.
    switch (action) {
        case ScreenAction::none:
        case ScreenAction::editEnrolmentCode:
        case ScreenAction::editHostName:
            return;
        // Disclosure toggles flip on each click and ignore checked. The force-allowed check box
        // stores checked as given.
        case ScreenAction::toggleEnrolmentSection:
            view_.entry.expanded = !view_.entry.expanded;
            break;
        case ScreenAction::toggleEntryForceAllowed:
            view_.entry.forceAllowed = checked;
            break;
        case ScreenAction::toggleSupportDetails:
            view_.supportDetailsOpen = !view_.supportDetailsOpen;
            break;
        case ScreenAction::askWithdrawal:
            view_.settingsView.confirmingWithdrawal = true;
            break;
        case ScreenAction::cancelWithdrawal:
            view_.settingsView.confirmingWithdrawal = false;
            break;
        case ScreenAction::startEnrolment:
            view_.supportDetailsOpen = false;
            // Code and host name are trimmed before they are sent, while the view keeps the
            // untrimmed text that was typed.
            actions_->startEnrolment(text::trimmed(view_.entry.code),
                                     text::trimmed(view_.entry.hostName), view_.entry.forceAllowed);
            break;
        case ScreenAction::setForceAllowed:
            // The previous failure is cleared so it does not linger while the new request is
            // pending. settingsDone sets a fresh one if this attempt fails.
            view_.settingsView.failure.reset();
            actions_->setForceAllowed(
                checked, settingsDone("Ce réglage n'a pas pu être enregistré : ", false));
            break;
        case ScreenAction::unenrol:
            view_.settingsView.failure.reset();
            actions_->unenrol(settingsDone("Le retrait a échoué : ", true));
            break;
        case ScreenAction::finishEnrolment:
            view_.supportDetailsOpen = false;
            view_.entry.code.clear();
            actions_->perform(action);
            break;
        case ScreenAction::requestSession:
            view_.supportDetailsOpen = false;
            actions_->perform(action);
            break;
        default:
            actions_->perform(action);
            break;
    }
    rebuild();
}

// On error, the failure becomes the prefix plus the text, e.g. "Le retrait a échoué : " followed
// by the description. On success, a withdrawal resets both settings and entry state, while a
// setting change leaves them as they are. Either way the window rebuilds.
ScreenActions::Done VaviriWindowView::settingsDone(std::string failurePrefix, bool withdrawal) {
    // The answer comes later, through the main loop: the window may be gone by then.
    return [self = QPointer<VaviriWindowView>(this), failurePrefix = std::move(failurePrefix),
            withdrawal](std::optional<std::string> error) {
        if (!self) {
            return;
        }
        if (error) {
            self->view_.settingsView.failure = failurePrefix + *error;
        } else if (withdrawal) {
            self->view_.settingsView = {};
            self->view_.entry = {};
        }
        self->rebuild();
    };
}

// Height needed to show the whole body without scrolling: the current height plus however far the
// body, laid out at the viewport's width, exceeds the viewport. For example, a 760-pixel window
// with a 500-pixel viewport and 650 pixels of content gives 910.
int VaviriWindowView::fullHeight() const {
    const QWidget* body = scroll_->widget();
    if (!body) {
        return height();
    }
    const int viewport = scroll_->viewport()->height();
    const int needed = body->layout()->totalHeightForWidth(scroll_->viewport()->width());
    return height() + std::max(0, needed - viewport);
}

void VaviriWindowView::mousePressEvent(QMouseEvent* event) {
    // The window moves when dragged by any part that is not a control.
    if (event->button() == Qt::LeftButton) {
        // startSystemMove hands the drag to the window system. When it fails or there is no native
        // window, the press falls through to QWidget's default handling.
        if (QWindow* handle = window()->windowHandle(); handle && handle->startSystemMove()) {
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

}  // namespace vazodizovo

/*
 * Builds one parentless Qt widget for each Block kind; whoever adds it to a layout becomes its
 * owner. Text goes through label(), which uses a role name as the object name, and tones become a
 * string "tone" property, so styling can match widgets by role and tone. Interactive kinds copy
 * the block's action into a lambda that calls BlockHandlers, with `context` as the receiver, so
 * the connection ends when that object is destroyed. The widgets keep no link back to the Block; a
 * changed block shows only when a new widget is built.
 */
#include "app/qt/block_widgets.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/qt/icons.hpp"
#include "app/qt/style.hpp"

namespace vazodizovo::qtui {

// fromStdString reads the bytes as UTF-8.
QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// `role` becomes the object name, which lets widgets of the same role share one look.
QLabel* label(const std::string& text, const char* role, QWidget* parent) {
    auto* l = new QLabel(qs(text), parent);
    l->setObjectName(QString::fromLatin1(role));
    l->setWordWrap(true);
    // Plain text keeps characters from the block that look like markup from being parsed as rich
    // text; they show as typed.
    l->setTextFormat(Qt::PlainText);
    l->setIndent(0);
    return l;
}

// The fixed square size keeps the row layout from stretching the icon.
QLabel* iconLabel(const std::string& symbol, Tone tone, int size) {
    auto* l = new QLabel;
    l->setPixmap(symbolPixmap(symbol, toneColour(tone), size));
    l->setFixedSize(size, size);
    l->setAlignment(Qt::AlignTop);
    return l;
}

// The returned strings are the values of the "tone" property. The final return covers an enum
// value outside the listed cases.
const char* toneName(Tone tone) {
    switch (tone) {
        case Tone::plain:
            return "plain";
        case Tone::info:
            return "info";
        case Tone::warning:
            return "warning";
        case Tone::danger:
            return "danger";
        case Tone::success:
            return "success";
    }
    return "plain";
}

// Kinds that show no text of their own (separator, panel without title) still return a widget, so
// the caller can always add the result.
QWidget* makeBlockWidget(const Block& block, QObject* context, const BlockHandlers& on) {
    using Kind = Block::Kind;
    switch (block.kind) {
        case Kind::title:
            return label(block.title, "title");
        case Kind::separator: {
            auto* line = new QFrame;
            line->setObjectName(QStringLiteral("separator"));
            line->setFrameShape(QFrame::HLine);
            line->setFixedHeight(1);
            return line;
        }
        case Kind::heading:
            return label(block.title, "heading");
        case Kind::text:
            return label(block.title, "text");
        case Kind::emphasis:
            return label(block.title, "emphasis");
        case Kind::caption:
        // A countdown looks like a caption; its text is whatever block.title held when this widget
        // was built.
        case Kind::countdown:
            return label(block.title, "caption");
        case Kind::headline: {
            auto* w = new QWidget;
            auto* row = new QHBoxLayout(w);
            row->setContentsMargins(0, 4, 0, 4);
            row->setSpacing(10);
            row->addWidget(iconLabel(block.icon, block.tone, 28), 0, Qt::AlignVCenter);
            auto* l = label(block.title, "headline");
            l->setProperty("tone", toneName(block.tone));
            row->addWidget(l, 1);
            return w;
        }
        case Kind::code: {
            auto* l = label(block.title, "code");
            l->setAlignment(Qt::AlignCenter);
            QFont font = l->font();
            // The absolute spacing of 10 pixels spreads the characters of the code apart.
            font.setLetterSpacing(QFont::AbsoluteSpacing, 10);
            l->setFont(font);
            // Selectable, so the person can copy the code with the mouse.
            l->setTextInteractionFlags(Qt::TextSelectableByMouse);
            return l;
        }
        case Kind::words: {
            auto* frame = new QFrame;
            frame->setObjectName(QStringLiteral("wordsPanel"));
            auto* col = new QVBoxLayout(frame);
            col->setContentsMargins(14, 12, 14, 12);
            col->setSpacing(10);
            auto* top = new QHBoxLayout;
            top->addWidget(iconLabel(block.icon, Tone::info, 22));
            top->addWidget(label(block.title, "panelTitle"), 1);
            col->addLayout(top);
            auto* grid = new QGridLayout;
            grid->setSpacing(10);
            // Words are numbered from 1 and laid out two per row: index i goes to row i/2, column
            // i%2, so with five words the fifth (index 4) lands alone at row 2, column 0.
            for (std::size_t i = 0; i < block.lines.size(); ++i) {
                auto* cell = new QFrame;
                cell->setObjectName(QStringLiteral("word"));
                auto* cellRow = new QHBoxLayout(cell);
                cellRow->setContentsMargins(10, 8, 10, 8);
                cellRow->addWidget(label(std::to_string(i + 1), "wordNumber"), 0);
                auto* word = label(block.lines[i], "wordText");
                word->setAlignment(Qt::AlignCenter);
                QFont font = word->font();
                font.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
                word->setFont(font);
                cellRow->addWidget(word, 1);
                grid->addWidget(cell, int(i / 2), int(i % 2));
            }
            col->addLayout(grid);
            col->addWidget(label(block.help, "caption"));
            return frame;
        }
        case Kind::panel: {
            auto* frame = new QFrame;
            frame->setObjectName(QStringLiteral("panel"));
            frame->setProperty("tone", toneName(block.tone));
            auto* row = new QHBoxLayout(frame);
            row->setContentsMargins(12, 10, 12, 10);
            row->setSpacing(10);
            // Icon and title are optional here; an empty string leaves them out rather than
            // showing an empty label.
            if (!block.icon.empty()) {
                row->addWidget(iconLabel(block.icon, block.tone, 22), 0, Qt::AlignTop);
            }
            auto* col = new QVBoxLayout;
            col->setSpacing(5);
            if (!block.title.empty()) {
                col->addWidget(label(block.title, "panelTitle"));
            }
            for (const auto& line : block.lines) {
                col->addWidget(label(line, "panelText"));
            }
            row->addLayout(col, 1);
            return frame;
        }
        case Kind::steps: {
            auto* w = new QWidget;
            auto* col = new QVBoxLayout(w);
            col->setContentsMargins(0, 0, 0, 0);
            col->setSpacing(8);
            for (std::size_t i = 0; i < block.lines.size(); ++i) {
                auto* row = new QHBoxLayout;
                row->setSpacing(10);
                auto* number = label(std::to_string(i + 1), "stepNumber");
                number->setAlignment(Qt::AlignCenter);
                number->setFixedSize(24, 24);
                row->addWidget(number, 0, Qt::AlignTop);
                row->addWidget(label(block.lines[i], "text"), 1);
                col->addLayout(row);
            }
            return w;
        }
        case Kind::permission: {
            auto* frame = new QFrame;
            frame->setObjectName(QStringLiteral("permission"));
            auto* row = new QHBoxLayout(frame);
            row->setContentsMargins(12, 10, 12, 10);
            row->setSpacing(10);
            // The icon's tone follows `checked`: success when the permission is held, warning
            // otherwise.
            row->addWidget(iconLabel(block.icon, block.checked ? Tone::success : Tone::warning, 24),
                           0, Qt::AlignTop);
            auto* col = new QVBoxLayout;
            col->setSpacing(5);
            col->addWidget(label(block.title, "panelTitle"));
            for (const auto& line : block.lines) {
                col->addWidget(label(line, "panelText"));
            }
            if (!block.buttonLabel.empty()) {
                auto* button = new QPushButton(qs(block.buttonLabel));
                button->setProperty("tone", "info");
                // The action is copied so the lambda does not refer to `block`, which may be gone
                // by the time the button is clicked.
                const auto action = block.action;
                QObject::connect(button, &QPushButton::clicked, context,
                                 [on, action] { on.trigger(action, false); });
                col->addWidget(button, 0, Qt::AlignLeft);
            }
            if (!block.help.empty()) {
                col->addWidget(label(block.help, "caption"));
            }
            row->addLayout(col, 1);
            return frame;
        }
        case Kind::choice: {
            // A choice is a button holding a layout of its own, so it can show an icon, a title
            // and detail lines instead of a single text.
            auto* button = new QPushButton;
            button->setObjectName(QStringLiteral("choice"));
            button->setProperty("tone", toneName(block.tone));
            button->setCursor(Qt::PointingHandCursor);
            auto* row = new QHBoxLayout(button);
            row->setContentsMargins(14, 8, 14, 8);
            row->setSpacing(12);
            auto* icon = iconLabel(block.icon, block.tone, 26);
            // Child widgets ignore the mouse so that a press on the icon or text reaches the
            // button and fires clicked.
            icon->setAttribute(Qt::WA_TransparentForMouseEvents);
            row->addWidget(icon, 0, Qt::AlignVCenter);
            auto* col = new QVBoxLayout;
            col->setSpacing(1);
            auto* main = label(block.title, "choiceLabel");
            main->setAttribute(Qt::WA_TransparentForMouseEvents);
            main->setProperty("tone", toneName(block.tone));
            col->addWidget(main);
            for (const auto& line : block.lines) {
                auto* detail = label(line, "choiceDetail");
                detail->setAttribute(Qt::WA_TransparentForMouseEvents);
                col->addWidget(detail);
            }
            row->addLayout(col, 1);
            button->setMinimumHeight(58);
            button->setEnabled(block.enabled);
            // The button has no text of its own, so its accessible name is set from the title.
            button->setAccessibleName(qs(block.title));
            const auto action = block.action;
            QObject::connect(button, &QPushButton::clicked, context,
                             [on, action] { on.trigger(action, false); });
            return button;
        }
        case Kind::button: {
            auto* button = new QPushButton(qs(block.title));
            button->setProperty("tone", toneName(block.tone));
            button->setEnabled(block.enabled);
            // Info-toned buttons are taller (38 pixels against 30).
            button->setMinimumHeight(block.tone == Tone::info ? 38 : 30);
            if (!block.icon.empty()) {
                // On info-toned buttons the icon is drawn white; others use their tone's colour.
                button->setIcon(QIcon(symbolPixmap(
                    block.icon,
                    block.tone == Tone::info ? QColor(Qt::white) : toneColour(block.tone), 18)));
            }
            const auto action = block.action;
            QObject::connect(button, &QPushButton::clicked, context,
                             [on, action] { on.trigger(action, false); });
            return button;
        }
        case Kind::checkBox: {
            auto* w = new QWidget;
            auto* col = new QVBoxLayout(w);
            col->setContentsMargins(0, 2, 0, 2);
            col->setSpacing(4);
            auto* box = new QCheckBox(qs(block.title));
            // setChecked runs before connect, so setting the initial state does not fire the
            // handler.
            box->setChecked(block.checked);
            box->setEnabled(block.enabled);
            const auto action = block.action;
            // toggled passes the new state, which the handler receives as its second argument.
            QObject::connect(box, &QCheckBox::toggled, context,
                             [on, action](bool checked) { on.trigger(action, checked); });
            col->addWidget(box);
            for (const auto& line : block.lines) {
                auto* l = label(line, "caption");
                // The 24-pixel left margin lines the captions up under the check box text.
                l->setContentsMargins(24, 0, 0, 0);
                col->addWidget(l);
            }
            return w;
        }
        case Kind::textField: {
            auto* w = new QWidget;
            auto* col = new QVBoxLayout(w);
            col->setContentsMargins(0, 2, 0, 2);
            col->setSpacing(4);
            col->addWidget(label(block.title, "fieldLabel"));
            auto* edit = new QLineEdit(qs(block.value));
            edit->setPlaceholderText(qs(block.placeholder));
            edit->setAccessibleName(qs(block.title));
            const auto action = block.action;
            // textEdited fires only for the person's edits, not for the initial value set in the
            // constructor.
            QObject::connect(edit, &QLineEdit::textEdited, context,
                             [on, action](const QString& t) { on.edited(action, t); });
            col->addWidget(edit);
            return w;
        }
        case Kind::disclosure: {
            auto* w = new QWidget;
            auto* col = new QVBoxLayout(w);
            col->setContentsMargins(0, 4, 0, 0);
            col->setSpacing(4);
            auto* toggle = new QToolButton;
            toggle->setObjectName(QStringLiteral("disclosure"));
            toggle->setText(qs(block.title));
            toggle->setCheckable(true);
            toggle->setChecked(block.checked);
            // Although the button is checkable, the arrow and the details are decided only here
            // from block.checked, so clicking shows the other state only once a new widget is
            // built.
            toggle->setArrowType(block.checked ? Qt::DownArrow : Qt::RightArrow);
            toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            const auto action = block.action;
            QObject::connect(toggle, &QToolButton::clicked, context,
                             [on, action] { on.trigger(action, false); });
            col->addWidget(toggle, 0, Qt::AlignLeft);
            // An opened disclosure with no lines shows just the toggle.
            if (block.checked && !block.lines.empty()) {
                QString joined;
                // The lines are joined with newlines between them and none at the end, e.g. "a"
                // and "b" give "a\nb".
                for (const auto& line : block.lines) {
                    if (!joined.isEmpty()) {
                        joined += QLatin1Char('\n');
                    }
                    joined += qs(line);
                }
                auto* details = label({}, "details");
                details->setText(joined);
                // Selectable so the details can be copied.
                details->setTextInteractionFlags(Qt::TextSelectableByMouse);
                col->addWidget(details);
            }
            return w;
        }
    }
    // Reached only for a kind outside the listed cases; an empty widget keeps the result non-null.
    return new QWidget;
}

}  // namespace vazodizovo::qtui

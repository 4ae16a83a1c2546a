#pragma once
// The widgets of one block of a screen (a title, a panel, a choice, a check box, …), drawn from
// its plain description; what they do when used goes back through the handlers.
#include <QString>
#include <functional>
#include <string>

#include "app/coordinator/screen_model.hpp"

class QLabel;
class QObject;
class QWidget;

namespace vazodizovo::qtui {

struct BlockHandlers {
    // A button, choice, check box (with its state) or disclosure was used.
    std::function<void(ScreenAction action, bool checked)> trigger;
    // The person typed in a field.
    std::function<void(ScreenAction field, const QString& text)> edited;
};

// The block's widget; its connections live as long as `context`.
QWidget* makeBlockWidget(const Block& block, QObject* context, const BlockHandlers& on);

QString qs(const std::string& s);
// A word-wrapped plain-text label named by its role in the style sheet.
QLabel* label(const std::string& text, const char* role, QWidget* parent = nullptr);
QLabel* iconLabel(const std::string& symbol, Tone tone, int size);
// The tone's name in the style sheet.
const char* toneName(Tone tone);

}  // namespace vazodizovo::qtui

#pragma once
// Colours and the style sheet of the window.
#include <QColor>
#include <QString>
#include <string_view>

#include "app/coordinator/screen_model.hpp"

namespace vazodizovo {

QColor toneColour(Tone tone);
QColor dotColour(DotColour dot);
QString windowStyleSheet();

}  // namespace vazodizovo

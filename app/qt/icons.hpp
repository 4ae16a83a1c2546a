#pragma once
// Symbol names drawn from the bundled SVG set, tinted to the colour they are shown in.
#include <QColor>
#include <QPixmap>
#include <string_view>

namespace vazodizovo {

// A square picture of `size` device-independent pixels; a null pixmap for an unknown name.
QPixmap symbolPixmap(std::string_view name, const QColor& colour, int size);

}  // namespace vazodizovo

/*
 * Maps the screen model's Tone and DotColour values to fixed RGB colours and supplies the window's
 * Qt style sheet. The sheet's #name selectors match the object names and label roles that widgets
 * get when they are built. Its [tone=…] and [red=…] selectors match dynamic properties set on
 * those widgets. Those names and property values must therefore stay in step with the widget code.
 */
#include "app/qt/style.hpp"

namespace vazodizovo {

// Returns a fixed opaque colour for each tone. The success, danger and info values equal the hex
// colours the style sheet gives those tones (#1e8e4a, #d0312d, #1f6fd1), so keeping them equal
// means editing both places. The warning colour here differs from the sheet's warning headline
// colour.
QColor toneColour(Tone tone) {
    switch (tone) {
        case Tone::plain:
            return QColor(0x3a, 0x3f, 0x4b);
        case Tone::info:
            return QColor(0x1f, 0x6f, 0xd1);
        case Tone::warning:
            return QColor(0xc2, 0x6a, 0x00);
        case Tone::danger:
            return QColor(0xd0, 0x31, 0x2d);
        case Tone::success:
            return QColor(0x1e, 0x8e, 0x4a);
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer, because
    // every named tone returns inside the switch.
    return Qt::black;
}

// Colour of the header's status dot. The window turns it into a CSS colour through QColor::name;
// for example, green becomes #2eb85c.
QColor dotColour(DotColour dot) {
    switch (dot) {
        case DotColour::green:
            return QColor(0x2e, 0xb8, 0x5c);
        case DotColour::orange:
            return QColor(0xf0, 0x8c, 0x00);
        case DotColour::red:
            return QColor(0xe5, 0x39, 0x35);
        case DotColour::grey:
            return QColor(0x9a, 0x9e, 0xa6);
    }
    // Same fallback as toneColour, for a value outside DotColour's enumerators.
    return Qt::black;
}

// Built anew on each call. The window applies it once to itself in its constructor, so it cascades
// to every child widget, including blocks created later. There is no #pillDot rule: the dot gets
// its own small sheet from the window.
QString windowStyleSheet() {
    // Selectors such as QPushButton[tone="info"] read a dynamic property, and Qt evaluates them
    // when a widget is polished. A property changed on a widget already on screen only takes
    // effect after a re-polish, which is why the window unpolishes and polishes the stop button
    // after setting red. Object-name rules such as #banner, #stop or QScrollArea#screen match
    // setObjectName.
    return QStringLiteral(R"(
#window { background: #f6f7f9; }
QLabel { color: #1d2129; font-size: 10.5pt; }
#header { background: #ffffff; border-bottom: 1px solid #e1e4e8; }
#appName { font-size: 14pt; font-weight: 600; }
#appCaption { font-size: 9pt; color: #6a717d; }
#pill { background: #f0f2f5; border: 1px solid #dde1e6; border-radius: 13px; }
#pillText { font-size: 9.5pt; font-weight: 600; color: #2b3038; }
QScrollArea#screen, #body { background: #f6f7f9; }
#title { font-size: 16pt; font-weight: 700; color: #14171c; padding-top: 2px; }
#heading { font-size: 11pt; font-weight: 700; color: #4a505b; padding-top: 10px; }
#text { font-size: 10.5pt; color: #262a31; }
#emphasis { font-size: 10.5pt; font-weight: 700; color: #14171c; }
#caption { font-size: 9pt; color: #5f6672; }
#stopCaption { font-size: 9pt; color: #5f6672; }
#headline { font-size: 13pt; font-weight: 700; }
#headline[tone="success"] { color: #1e8e4a; }
#headline[tone="danger"] { color: #d0312d; }
#headline[tone="warning"] { color: #a85c00; }
#code { font-size: 40pt; font-weight: 700; color: #14171c;
        font-family: "DejaVu Sans Mono", monospace;
        background: #ffffff; border: 1px solid #dde1e6; border-radius: 12px; padding: 14px; }
#wordsPanel { background: #ffffff; border: 1px solid #c9d8f0; border-radius: 12px; }
#word { background: #eef4fd; border: 1px solid #c9d8f0; border-radius: 8px; }
#wordNumber { font-size: 9pt; color: #5f6672; font-weight: 600; }
#wordText { font-size: 20pt; font-weight: 700; color: #0f3d7a; }
#panel, #permission { background: #ffffff; border: 1px solid #e1e4e8; border-radius: 10px; }
#panel[tone="warning"], #banner[tone="warning"] { background: #fff6e6; border: 1px solid #f2cf8f; }
#panel[tone="danger"], #banner[tone="danger"] { background: #fdecea; border: 1px solid #f2b3ae; }
#panel[tone="success"] { background: #eaf7ef; border: 1px solid #aedcbf; }
#banner { background: #eaf2fd; border: 1px solid #bcd4f5; border-radius: 10px; }
#panelTitle, #bannerTitle { font-weight: 700; font-size: 10.5pt; }
#panelText, #bannerText { font-size: 10pt; }
#stepNumber { background: #1f6fd1; color: white; border-radius: 12px; font-weight: 700;
              font-size: 9.5pt; }
#fieldLabel { font-size: 9.5pt; font-weight: 600; color: #3a3f4b; }
#details { font-family: "DejaVu Sans Mono", monospace; font-size: 8.5pt; color: #3a3f4b;
           background: #ffffff; border: 1px solid #e1e4e8; border-radius: 6px; padding: 8px; }
#separator { background: #dde1e6; border: none; margin-top: 8px; margin-bottom: 4px; }
#footer { background: #ffffff; border-top: 1px solid #e1e4e8; }
QPushButton { font-size: 10.5pt; padding: 6px 14px; border-radius: 7px;
              background: #ffffff; border: 1px solid #c4c9d1; color: #1d2129; }
QPushButton:hover { background: #f0f2f5; }
QPushButton:disabled { color: #9aa0a8; background: #eef0f2; border-color: #dde1e6; }
QPushButton[tone="info"] { background: #1f6fd1; border: 1px solid #1a5fb4; color: white;
                           font-weight: 600; }
QPushButton[tone="info"]:hover { background: #1a5fb4; }
QPushButton[tone="info"]:disabled { background: #b7c9e2; border-color: #b7c9e2; color: #f4f7fb; }
QPushButton[tone="danger"] { background: #ffffff; border: 1px solid #d0312d; color: #d0312d;
                             font-weight: 600; }
QPushButton#choice { text-align: left; background: #ffffff; border-radius: 10px; }
QPushButton#choice[tone="success"] { border: 2px solid #1e8e4a; }
QPushButton#choice[tone="success"]:hover { background: #eaf7ef; }
QPushButton#choice[tone="danger"] { border: 2px solid #d0312d; }
QPushButton#choice[tone="danger"]:hover { background: #fdecea; }
#choiceLabel { font-size: 12pt; font-weight: 700; }
#choiceLabel[tone="success"] { color: #17703a; }
#choiceLabel[tone="danger"] { color: #b3261e; }
#choiceDetail { font-size: 9.5pt; color: #4a505b; }
QPushButton#stop { font-size: 12.5pt; font-weight: 700; border-radius: 9px; }
QPushButton#stop[red="true"] { background: #d83a34; border: 1px solid #b92f2a; color: white; }
QPushButton#stop[red="true"]:hover { background: #c0322d; }
QToolButton#disclosure { border: none; font-size: 10pt; font-weight: 600; color: #3a3f4b; }
QCheckBox { font-size: 10.5pt; font-weight: 600; }
QLineEdit { font-size: 11pt; padding: 6px; border: 1px solid #c4c9d1; border-radius: 6px;
            background: white; }
)");
}

}  // namespace vazodizovo

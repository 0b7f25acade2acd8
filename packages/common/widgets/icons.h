#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

class QLabel;

namespace qv {

// The few line icons the screens use, drawn by the app itself.
enum class IconName {
    close,          // a cross
    microphone,     // a rounded microphone
    openBook,       // an outlined open book
    textSnippet,    // an outlined page with text lines
    person,         // an outlined person
    arrowOutward,   // an arrow pointing up and to the right
    error,          // a filled circle with an exclamation mark
    check,          // a rounded check mark
    tune,           // three sliders
    accountCircle,  // a person inside an outlined circle
    newspaper,      // an outlined page with a picture block and lines
    receiptLong,    // an outlined long receipt with a zigzag foot
    add,            // a plus
    contentCopy,    // two overlapping outlined sheets
    deleteOutline,  // an outlined bin with its lid
};

// `name` drawn in `color`, `size` logical pixels square, sharp on screens of `devicePixelRatio`.
QPixmap iconPixmap(IconName name, const QColor &color, int size, qreal devicePixelRatio = 2.0);
QIcon icon(IconName name, const QColor &color, int size);
// Shows `name` in `label`, drawn anew for the device pixel ratio of the screen the label
// is painted on (a pixmap made for one ratio and scaled to another comes out blurred or
// jagged at 125 %, 150 % or 300 %).
void showIcon(QLabel &label, IconName name, const QColor &color, int size);

} // namespace qv

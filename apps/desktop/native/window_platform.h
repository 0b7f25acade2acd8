#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QProcessEnvironment;

namespace qv {

// The Qt platform quorvane's windows go on where it picks one itself: under a Wayland
// session with Xwayland running, "xcb", so that the indicator stays an unmanaged shaped
// window and the clipboard quorvane writes is the X one that its paste keystroke reads.
// None where the user chose a platform (QT_QPA_PLATFORM, -platform) or where X is not
// there: Qt's own choice then.
// `arguments`: the program's arguments, the program itself left out.
std::optional<QString> chosenWindowPlatform(const QProcessEnvironment &environment, const QStringList &arguments);

} // namespace qv

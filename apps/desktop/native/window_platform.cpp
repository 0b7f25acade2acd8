#include "apps/desktop/native/window_platform.h"

#include <QProcessEnvironment>

namespace qv {

std::optional<QString> chosenWindowPlatform(const QProcessEnvironment &environment, const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        if (argument == QLatin1StringView("-platform") || argument == QLatin1StringView("--platform")
            || argument.startsWith(QLatin1StringView("-platform=")) || argument.startsWith(QLatin1StringView("--platform="))) {
            return std::nullopt;
        }
    }
    if (!environment.value(QStringLiteral("QT_QPA_PLATFORM")).isEmpty()) {
        return std::nullopt;
    }
    const bool waylandSession = !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty()
        || environment.value(QStringLiteral("XDG_SESSION_TYPE")) == QLatin1StringView("wayland");
    if (!waylandSession || environment.value(QStringLiteral("DISPLAY")).isEmpty()) {
        return std::nullopt;
    }
    return QStringLiteral("xcb");
}

} // namespace qv

#include "qt_screens.h"

#include <QGuiApplication>
#include <QScreen>

namespace qv::platform {

namespace {

ScreenInfo info(const QScreen &screen)
{
    return {screen.geometry(), screen.availableGeometry()};
}

} // namespace

std::vector<ScreenInfo> QtScreens::screens() const
{
    std::vector<ScreenInfo> result;
    for (const QScreen *screen : QGuiApplication::screens()) {
        result.push_back(info(*screen));
    }
    return result;
}

std::optional<ScreenInfo> QtScreens::mainScreen() const
{
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        return info(*screen);
    }
    return std::nullopt;
}

} // namespace qv::platform

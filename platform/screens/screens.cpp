#include "platform/screens/screens.h"

#include <QWindow>

namespace qv::platform {

QRect Screens::frameOf(const QWindow &window) const
{
    return window.geometry();
}

void Screens::setFrame(QWindow &window, const QRect &frame) const
{
    window.setGeometry(frame);
}

QPointF Screens::toWindow(const QWindow &window, const QPoint &point) const
{
    return window.mapFromGlobal(QPointF(point));
}

} // namespace qv::platform

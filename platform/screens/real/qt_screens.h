#pragma once

#include "platform/screens/screens.h"

namespace qv::platform {

// The displays Qt knows, in the pixels of Qt's platform plugin (device pixels on X11),
// whatever scale Qt draws at; the primary one is the main one. Qt's logical
// coordinates are converted here and nowhere else.
class QtScreens final : public Screens {
public:
    std::vector<ScreenInfo> screens() const override;
    std::optional<ScreenInfo> mainScreen() const override;
    QRect frameOf(const QWindow &window) const override;
    void setFrame(QWindow &window, const QRect &frame) const override;
    QPointF toWindow(const QWindow &window, const QPoint &point) const override;
};

} // namespace qv::platform

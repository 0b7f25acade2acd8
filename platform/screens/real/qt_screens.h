#pragma once

#include "platform/screens/screens.h"

namespace qv::platform {

// The displays Qt knows; the primary one is the main one.
class QtScreens final : public Screens {
public:
    std::vector<ScreenInfo> screens() const override;
    std::optional<ScreenInfo> mainScreen() const override;
};

} // namespace qv::platform

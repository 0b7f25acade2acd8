#pragma once

#include "platform/screens/screens.h"

namespace qv::platform {

// Displays a test lays out; the first one is the main one unless told otherwise.
class SimScreens final : public Screens {
public:
    std::vector<ScreenInfo> displays;
    std::optional<int> mainIndex = 0;

    std::vector<ScreenInfo> screens() const override { return displays; }
    std::optional<ScreenInfo> mainScreen() const override
    {
        if (!mainIndex || *mainIndex < 0 || *mainIndex >= static_cast<int>(displays.size())) {
            return std::nullopt;
        }
        return displays[static_cast<std::size_t>(*mainIndex)];
    }
};

} // namespace qv::platform

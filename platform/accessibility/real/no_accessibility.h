#pragma once

#include "platform/accessibility/accessibility.h"

namespace qv::platform {

// Other applications' text is out of reach here: a Linux desktop publishes it over
// AT-SPI, for which this system has no client. Every read finds nothing, so the host
// reads selections by copying them and cannot read the text around the caret.
class NoAccessibility final : public Accessibility {
public:
    std::shared_ptr<AccessibilityElement> applicationElement(qint64) override { return nullptr; }
};

} // namespace qv::platform

#pragma once

#include "platform/accessibility/accessibility.h"

namespace qv::platform {

// No application answers: the host reads selections by copying them and cannot read
// the text around the caret.
class NoAccessibility final : public Accessibility {
public:
    std::shared_ptr<AccessibilityElement> applicationElement(qint64) override { return nullptr; }
};

} // namespace qv::platform

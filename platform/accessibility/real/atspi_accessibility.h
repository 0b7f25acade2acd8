#pragma once

#include "platform/accessibility/accessibility.h"

#include <QString>

#include <chrono>
#include <memory>

namespace qv::platform {

namespace atspi {
struct Bus;
}

// Other applications' text on a Linux desktop, read over AT-SPI: the session's
// accessibility bus (D-Bus), where every accessible application answers for its
// elements. An application element answers the focused element; a focused element its
// role, its text, selection and caret (in UTF-16 units). A password field gives its role
// and the secure subrole and nothing else. Nothing is ever written.
//
// The bus is looked up on first use and again, after a failure, at most every
// `retryPeriod`; without a session bus or an accessibility bus every application is
// out of reach (no element). Calls are synchronous with a short limit each, so an
// application that hangs costs at most `callLimit` per read.
class AtspiAccessibility final : public Accessibility {
public:
    static constexpr std::chrono::milliseconds callLimit{400};
    static constexpr std::chrono::seconds retryPeriod{10};
    // How many elements the search for the focused one visits at most.
    static constexpr int searchLimit = 4000;
    // Longer texts are not read out (a whole book in a field).
    static constexpr qsizetype textLimit = 1 << 21;

    AtspiAccessibility();
    ~AtspiAccessibility() override;
    AtspiAccessibility(const AtspiAccessibility &) = delete;
    AtspiAccessibility &operator=(const AtspiAccessibility &) = delete;

    // Whether the accessibility bus answers (looks it up if needed).
    bool reachable();

    std::shared_ptr<AccessibilityElement> applicationElement(qint64 pid) override;
    // Every other application on the bus; the focused element is looked for in those
    // with an active window.
    std::shared_ptr<AccessibilityElement> systemWideElement() override;

private:
    std::shared_ptr<atspi::Bus> bus();

    std::shared_ptr<atspi::Bus> _bus;
    std::chrono::steady_clock::time_point _lastAttempt{};
    bool _attempted = false;
    int _connections = 0;
};

} // namespace qv::platform

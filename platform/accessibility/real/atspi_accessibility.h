#pragma once

#include "platform/accessibility/accessibility.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <chrono>
#include <memory>
#include <mutex>

namespace qv::platform {

namespace atspi {
struct Bus;
}

// Other applications' text on a Linux desktop, read over AT-SPI: the session's
// accessibility bus (D-Bus), where the registry lists the accessible applications and
// every one answers for its elements. An application element answers the focused
// element; a focused element its role, its text, selection and caret (in UTF-16 units).
// A password field gives its role and the secure subrole and nothing else. Nothing is
// ever written. The applications' announcements of where the keyboard focus went are
// listened to from the start, so that the focused element is mostly known without
// walking an application's elements.
//
// Reads run on a thread of their own with a connection of their own, so an application
// that is slow to answer never holds up this application's event loop; every bus call
// of one `read` (the registry, the walk through the applications, the element's text)
// shares one deadline of `readDeadline`, and each call waits at most `callLimit`. This
// application is never asked, whatever the registry lists: its own elements would be
// answered by the very event loop that waits for the reads.
//
// The bus is looked up as the object is made and again, after a failure, at most every
// `retryPeriod`; without a session bus or an accessibility bus every application is out
// of reach (no element).
class AtspiAccessibility final : public Accessibility {
public:
    static constexpr std::chrono::milliseconds readDeadline{1000};
    static constexpr std::chrono::milliseconds callLimit{400};
    static constexpr std::chrono::seconds retryPeriod{10};
    // How many elements the search for the focused one visits at most, where no
    // announcement named it.
    static constexpr int searchLimit = 4000;
    // Longer texts are not read out (a whole book in a field).
    static constexpr qsizetype textLimit = 1 << 21;

    // `deadline`: of each `read`.
    explicit AtspiAccessibility(std::chrono::milliseconds deadline = readDeadline);
    // Waits for the read under way (at most its deadline); reads not started yet are dropped.
    ~AtspiAccessibility() override;
    AtspiAccessibility(const AtspiAccessibility &) = delete;
    AtspiAccessibility &operator=(const AtspiAccessibility &) = delete;

    // Both may also be called outside `read` (then on the calling thread, each walk
    // under a deadline of its own).
    std::shared_ptr<AccessibilityElement> applicationElement(qint64 pid) override;
    // Every other application the registry lists; the focused element is looked for in
    // those with an active window.
    std::shared_ptr<AccessibilityElement> systemWideElement() override;

    void read(std::function<void()> read, std::function<void()> done) override;
    std::optional<Stream<qint64>> focusedApplications() override { return _focusedApplications.stream(); }

private:
    std::shared_ptr<atspi::Bus> bus();

    const std::chrono::milliseconds _deadline;
    std::mutex _busLock;
    std::shared_ptr<atspi::Bus> _bus;
    std::chrono::steady_clock::time_point _lastAttempt{};
    bool _attempted = false;
    int _connections = 0;

    // Where the answers of reads go: the thread that made this object.
    QObject _home;
    QThread _thread;
    QObject *_reader = nullptr;
    StreamController<qint64> _focusedApplications = StreamController<qint64>::broadcast();
};

} // namespace qv::platform

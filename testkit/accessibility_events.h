#pragma once

// The accessibility events the app raises, as Qt hands them to the platform's bridge
// (on Linux, what goes out on the accessibility bus), recorded while a log lives. Qt
// raises none while its platform's accessibility is inactive (as it is on the offscreen
// platform); the log switches it on for its lifetime.

#include <QAccessible>
#include <QPointer>
#include <QString>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <utility>
#include <vector>

namespace qv::test {

struct AccessibilityEvent {
    QAccessible::Event type = QAccessible::InvalidEvent;
    QPointer<QObject> object;
    QString objectName;
    QAccessible::Role role = QAccessible::NoRole;
    // The object's accessible name when the event went out.
    QString name;
};

class AccessibilityEventLog {
public:
    AccessibilityEventLog()
    {
        current() = this;
        _previous = QAccessible::installUpdateHandler(&record);
        _wasActive = QAccessible::isActive();
        if (QPlatformAccessibility *platform = platformAccessibility()) {
            platform->setActive(true);
        }
    }
    ~AccessibilityEventLog()
    {
        if (QPlatformAccessibility *platform = platformAccessibility()) {
            platform->setActive(_wasActive);
        }
        QAccessible::installUpdateHandler(_previous);
        current() = nullptr;
    }
    AccessibilityEventLog(const AccessibilityEventLog &) = delete;
    AccessibilityEventLog &operator=(const AccessibilityEventLog &) = delete;

    // The events since the last take, and forgets them.
    std::vector<AccessibilityEvent> take() { return std::exchange(_events, {}); }
    const std::vector<AccessibilityEvent> &events() const { return _events; }

private:
    static QPlatformAccessibility *platformAccessibility()
    {
        QPlatformIntegration *integration = QGuiApplicationPrivate::platformIntegration();
        return integration ? integration->accessibility() : nullptr;
    }
    static AccessibilityEventLog *&current()
    {
        static AccessibilityEventLog *log = nullptr;
        return log;
    }
    static void record(QAccessibleEvent *event)
    {
        AccessibilityEventLog *log = current();
        if (!log) {
            return;
        }
        AccessibilityEvent recorded;
        recorded.type = event->type();
        recorded.object = event->object();
        recorded.objectName = event->object() ? event->object()->objectName() : QString();
        if (QAccessibleInterface *interface = event->accessibleInterface()) {
            recorded.role = interface->role();
            recorded.name = interface->text(QAccessible::Name);
        }
        log->_events.push_back(recorded);
    }

    QAccessible::UpdateHandler _previous = nullptr;
    bool _wasActive = false;
    std::vector<AccessibilityEvent> _events;
};

} // namespace qv::test

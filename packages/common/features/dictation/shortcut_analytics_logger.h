#pragma once

#include <QString>
#include <QVariantMap>

namespace qv {

// The analytics logger the push-to-talk service logs through: the app's per-class event
// logger (named after the service) stands behind it; tests record the events.
class ShortcutAnalyticsLogger {
public:
    virtual ~ShortcutAnalyticsLogger() = default;

    // Returns at once and never throws; sending happens in the background.
    virtual void logEvent(const QString &name, const QVariantMap &parameters) = 0;
};

} // namespace qv

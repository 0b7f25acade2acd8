#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace qv {

// Lets quorvane join the accessibility bus when a screen reader starts after it.
//
// Qt 6.4 reads the desktop's switches (org.a11y.Status: IsEnabled, ScreenReaderEnabled
// on the session's org.a11y.Bus) once, when it meets the accessibility bus, and joins
// the bus only if one was on then. This follows their changes (PropertiesChanged) and
// has Qt's bridge read them again, so it joins (and goes quiet again) as they change.
// While they stay off nothing of quorvane is published: no cost to a user without a
// screen reader. A Qt that follows the switches itself is left to do so.
class AccessibilityStatusFollower : public QObject {
    Q_OBJECT

public:
    explicit AccessibilityStatusFollower(std::function<void(const QString &)> log, QObject *parent = nullptr);

private Q_SLOTS:
    void propertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    std::function<void(const QString &)> _log;
    // The object in which Qt's bridge keeps the switches' state.
    QPointer<QObject> _qtWatcher;
};

} // namespace qv

#pragma once

// Stand-ins for what the accessibility bus of a desktop holds, for tests that read other
// applications over it without a display: an application with one active window and a
// focused text field, one that never answers, and the registry that lists applications
// (served by fake_accessible_application, a process of its own, as on a desktop).

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace qv::test {

// The path every application's root and the registry's desktop have on the bus.
inline const QString kAccessibleRoot = QStringLiteral("/org/a11y/atspi/accessible/root");

// An application on the accessibility bus, served on `connection` from this thread: its
// root holds one active window, which holds a focused text entry with `text` and the
// selection [selectionStart, selectionEnd) in characters. A silent one never answers,
// as an application that hangs. Every call it gets is written to `asked` as
// "<path> <member>", and `onAsked` hears it.
class FakeAccessibleApplication final : public QDBusVirtualObject {
public:
    struct Field {
        QString text;
        int selectionStart = 0;
        int selectionEnd = 0;
    };

    FakeAccessibleApplication(QDBusConnection connection, Field field, bool silent = false);

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

    QStringList asked;
    std::function<void(const QString &)> onAsked;

private:
    QDBusConnection _connection;
    Field _field;
    bool _silent;
};

// The registry of the accessibility bus: its desktop's children are the applications
// listed (their connections' unique names), in order.
class FakeAccessibilityRegistry final : public QDBusVirtualObject {
public:
    FakeAccessibilityRegistry(QDBusConnection connection, QStringList applications);

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

private:
    QDBusConnection _connection;
    QStringList _applications;
};

} // namespace qv::test

#pragma once

// Stand-ins for what the accessibility bus of a desktop holds, for tests that read other
// applications over it without a display: an application with one active window and a
// focused text field (alone, deep in a Qt editor's focused containers, beside a side
// panel's focused cell, below a container not yet showing, or a paragraph of a document
// that manages its descendants), one that never answers, and the registry
// that lists applications (served by fake_accessible_application, a process of its own,
// as on a desktop).

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace qv::test {

// The path every application's root and the registry's desktop have on the bus.
inline const QString kAccessibleRoot = QStringLiteral("/org/a11y/atspi/accessible/root");

// An application on the accessibility bus, served on `connection` from this thread: its
// root holds one active window, which holds a focused text element with `text` and the
// selection [selectionStart, selectionEnd) in characters, laid out as `layout` says. A
// silent one never answers, as an application that hangs. Every call it gets is written
// to `asked` as "<path> <member>", and `onAsked` hears it.
class FakeAccessibleApplication final : public QDBusVirtualObject {
public:
    struct Field {
        QString text;
        int selectionStart = 0;
        int selectionEnd = 0;
    };

    enum class Layout {
        // The window holds the focused entry.
        field,
        // As a Qt editor: a focused filler without text holds a tab bar with its focused
        // tab and, further down, the focused text element "text".
        filler,
        // As a word processor: a menu bar with closed menus, then the document text that
        // manages its descendants, three paragraphs of which the second ("paragraph1")
        // has the focus and the text.
        document,
        // The same with a document of a million paragraphs.
        largeDocument,
        // As Kate: a side panel's list first, whose current cell ("cell", no text) is
        // reported focused, then the editor's focused text element "text".
        sidePanel,
        // As a GTK 4 window: its first child is visible but not yet showing, and holds
        // the focused text element "text". No announcement comes.
        unshownContainer,
    };

    FakeAccessibleApplication(QDBusConnection connection, Field field, Layout layout = Layout::field, bool silent = false);

    // The layout named on a command line; none for an unknown name.
    static std::optional<Layout> layoutNamed(const QString &name);

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

    // Announces, as toolkits do, that the element at `path` took the keyboard focus.
    void announceFocus(const QString &path);

    QStringList asked;
    std::function<void(const QString &)> onAsked;

private:
    struct Node {
        uint role = 0;
        QList<int> states;
        QStringList children;
        int childCount = -1; // where it differs from the children listed
        bool text = false;
    };

    QDBusConnection _connection;
    Field _field;
    bool _silent;
    std::map<QString, Node> _nodes; // by path below /org/a11y/atspi/accessible
    QString _fieldPath;
};

// The registry of the accessibility bus: its desktop's children are the applications
// listed (their connections' unique names), in order. A listener's registration for an
// event is heard as "RegisterEvent <event>" by `onAsked`.
class FakeAccessibilityRegistry final : public QDBusVirtualObject {
public:
    FakeAccessibilityRegistry(QDBusConnection connection, QStringList applications);

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

    std::function<void(const QString &)> onAsked;

private:
    QDBusConnection _connection;
    QStringList _applications;
};

} // namespace qv::test

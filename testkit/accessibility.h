#pragma once

// A window as a screen reader meets it: the objects Qt's accessibility shows of it (the
// same ones the accessibility bus carries), with their names, roles and states, and the
// ones a screen reader could make no sense of.

#include "testkit/keyboard.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QWidget>

#include <string>
#include <vector>

namespace qv::test {

inline QString roleName(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button: return QStringLiteral("push button");
    case QAccessible::CheckBox: return QStringLiteral("check box");
    case QAccessible::RadioButton: return QStringLiteral("radio button");
    case QAccessible::Link: return QStringLiteral("link");
    case QAccessible::PageTab: return QStringLiteral("page tab");
    case QAccessible::ListItem: return QStringLiteral("list item");
    case QAccessible::EditableText: return QStringLiteral("text");
    case QAccessible::ComboBox: return QStringLiteral("combo box");
    case QAccessible::StaticText: return QStringLiteral("label");
    case QAccessible::Client: return QStringLiteral("filler");
    case QAccessible::Pane: return QStringLiteral("panel");
    case QAccessible::Grouping: return QStringLiteral("grouping");
    case QAccessible::Graphic: return QStringLiteral("image");
    case QAccessible::Dialog: return QStringLiteral("dialog");
    case QAccessible::Window: return QStringLiteral("frame");
    case QAccessible::AlertMessage: return QStringLiteral("alert");
    case QAccessible::StatusBar: return QStringLiteral("status bar");
    case QAccessible::Slider: return QStringLiteral("slider");
    case QAccessible::ScrollBar: return QStringLiteral("scroll bar");
    default: return QStringLiteral("role 0x%1").arg(int(role), 0, 16);
    }
}

// What a screen reader says of one object: "Name, role[, selected][, checked]".
inline QString readingOf(QAccessibleInterface *object)
{
    if (!object) {
        return QStringLiteral("(nothing)");
    }
    QString reading = object->text(QAccessible::Name).simplified() + QStringLiteral(", ") + roleName(object->role());
    const QAccessible::State state = object->state();
    if (state.selected) {
        reading += QStringLiteral(", selected");
    }
    if (state.checkable) {
        reading += state.checked ? QStringLiteral(", checked") : QStringLiteral(", not checked");
    }
    if (state.disabled) {
        reading += QStringLiteral(", unavailable");
    }
    const QString value = object->valueInterface() ? QString() : object->text(QAccessible::Value).simplified();
    if (!value.isEmpty() && !reading.startsWith(value)) {
        reading += QStringLiteral(", ") + value;
    }
    return reading;
}

inline QString readingOf(QWidget *widget)
{
    return readingOf(QAccessible::queryAccessibleInterface(widget));
}

// Roles that tell a screen reader's user nothing of what pressing does.
inline bool saysNothing(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::NoRole:
    case QAccessible::Client:
    case QAccessible::Pane:
    case QAccessible::Grouping:
    case QAccessible::StaticText:
    case QAccessible::Graphic:
    case QAccessible::Separator:
        return true;
    default:
        return false;
    }
}

inline bool pressable(QAccessibleInterface *object)
{
    if (QAccessibleActionInterface *actions = object->actionInterface()) {
        const QStringList names = actions->actionNames();
        if (names.contains(QAccessibleActionInterface::pressAction())
            || names.contains(QAccessibleActionInterface::toggleAction())) {
            return true;
        }
    }
    QObject *owner = object->object();
    if (!owner || !owner->isWidgetType()) {
        return false;
    }
    auto *widget = static_cast<QWidget *>(owner);
    // A card that a click only takes into its text field is that field's (as controlsIn has it).
    if (!qobject_cast<QAbstractButton *>(widget) && widget->findChild<QLineEdit *>()) {
        return false;
    }
    return isControl(widget);
}

// The objects of `window`'s accessible tree that show, depth first, with how a test
// names each (its widget's name).
inline void collectShowing(QAccessibleInterface *object, const QString &where,
                           std::vector<std::pair<QAccessibleInterface *, QString>> &found, int depth)
{
    if (!object || depth > 64) {
        return;
    }
    for (int i = 0; i < object->childCount(); ++i) {
        QAccessibleInterface *child = object->child(i);
        if (!child || child->state().invisible) {
            continue;
        }
        QObject *owner = child->object();
        const QString name = owner && owner->isWidgetType() ? nameOf(static_cast<QWidget *>(owner)) : where + QStringLiteral("/child");
        found.emplace_back(child, name);
        collectShowing(child, name, found, depth + 1);
    }
}

inline std::vector<std::pair<QAccessibleInterface *, QString>> showingObjects(QWidget *window)
{
    std::vector<std::pair<QAccessibleInterface *, QString>> found;
    collectShowing(QAccessible::queryAccessibleInterface(window), nameOf(window), found, 0);
    return found;
}

// The objects `window` shows that a screen reader could not use: one that takes the
// focus or can be pressed and has no name, and one that can be pressed whose role
// (filler, label, panel) says nothing of it; by widget, with what is wrong.
inline Names accessibilityFaults(QWidget *window)
{
    Names faults;
    for (const auto &[object, name] : showingObjects(window)) {
        const bool named = !object->text(QAccessible::Name).trimmed().isEmpty();
        const bool pressed = pressable(object);
        if ((object->state().focusable || pressed) && !named) {
            faults.push_back((name + QStringLiteral(": no name (") + readingOf(object) + u')').toStdString());
        }
        if (pressed && saysNothing(object->role())) {
            faults.push_back((name + QStringLiteral(": pressable ") + roleName(object->role())).toStdString());
        }
    }
    return faults;
}

// The names of the objects `window` shows that take the focus, as a screen reader has them.
inline QStringList focusableNames(QWidget *window)
{
    QStringList names;
    for (const auto &[object, name] : showingObjects(window)) {
        if (object->state().focusable) {
            names << object->text(QAccessible::Name);
        }
    }
    return names;
}

// What a screen reader says at each stop of a Tab round.
inline Names readingsOf(const std::vector<QWidget *> &round)
{
    Names readings;
    for (QWidget *stop : round) {
        readings.push_back(stop ? readingOf(stop).toStdString() : std::string("(no end)"));
    }
    return readings;
}

} // namespace qv::test

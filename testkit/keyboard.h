#pragma once

// What keyboard tests need: keys pressed as a user presses them (to the window that has the
// keyboard focus, through the window system's path), the round Tab makes, and the
// controls a screen shows, which that round must reach.

#include "testkit/pixels.h"
#include "testkit/testkit.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv::test {

// Shows `window` and waits until it is the active one, as after a user's click on it.
inline bool activate(QWidget *window)
{
    window->show();
    window->activateWindow();
    return pumpUntil([window] { return QApplication::activeWindow() == window; });
}

// Presses and releases `key` in the window that has the keyboard focus.
inline void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWindow *window = QGuiApplication::focusWindow();
    if (window) {
        QTest::keyClick(window, key, modifiers);
    }
    pumpPending();
}

// How a test names a widget: its object name, else the name of the nearest named widget
// it lies in and its class ("settings-microphone-selector/QComboBox").
inline QString nameOf(const QWidget *widget)
{
    if (!widget) {
        return QStringLiteral("(none)");
    }
    if (!widget->objectName().isEmpty()) {
        return widget->objectName();
    }
    QString in;
    for (const QWidget *up = widget->parentWidget(); up && in.isEmpty(); up = up->parentWidget()) {
        in = up->objectName();
    }
    return in + QLatin1Char('/') + QString::fromLatin1(widget->metaObject()->className());
}

inline QString focusName()
{
    return nameOf(QApplication::focusWidget());
}

// The widgets the focus visits from the focused one while Tab (Shift+Tab when `backwards`)
// is pressed, until it is back where it began: the focused one first. Stops after `limit`
// presses; the list then ends with "(no end)".
inline std::vector<QWidget *> tabRound(bool backwards = false, int limit = 80)
{
    std::vector<QWidget *> round;
    QWidget *start = QApplication::focusWidget();
    if (!start) {
        return round;
    }
    round.push_back(start);
    for (int i = 0; i < limit; ++i) {
        press(backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        QWidget *now = QApplication::focusWidget();
        if (now == start) {
            return round;
        }
        round.push_back(now);
    }
    round.push_back(nullptr);
    return round;
}

// Names as GoogleTest prints them readably: tables of them compare and show well.
using Names = std::vector<std::string>;

inline Names namesOf(const std::vector<QWidget *> &widgets)
{
    Names names;
    for (const QWidget *widget : widgets) {
        names.push_back((widget ? nameOf(widget) : QStringLiteral("(no end)")).toStdString());
    }
    return names;
}

// Whether a user would take `widget` for something to press, type into or choose from:
// Qt's controls, and the app's own ones (which show the pointing hand).
inline bool isControl(const QWidget *widget)
{
    if (qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QLineEdit *>(widget)
        || qobject_cast<const QTextEdit *>(widget) || qobject_cast<const QPlainTextEdit *>(widget)
        || qobject_cast<const QComboBox *>(widget)
        || (qobject_cast<const QAbstractSlider *>(widget) && !qobject_cast<const QScrollBar *>(widget))) {
        return true;
    }
    return widget->testAttribute(Qt::WA_SetCursor) && widget->cursor().shape() == Qt::PointingHandCursor;
}

// The controls `area` shows now that the user can use: visible, enabled, and not part of
// another control (a scroll bar of a text field, say). A card that a click only takes
// into its text field is that field's.
inline std::vector<QWidget *> controlsIn(QWidget *area)
{
    std::vector<QWidget *> controls;
    for (QWidget *widget : area->findChildren<QWidget *>()) {
        if (!widget->isVisible() || !widget->isEnabled() || !isControl(widget)) {
            continue;
        }
        if (!qobject_cast<QAbstractButton *>(widget) && widget->findChild<QLineEdit *>()) {
            continue;
        }
        bool part = false;
        for (QWidget *up = widget->parentWidget(); up && up != area && !part; up = up->parentWidget()) {
            part = isControl(up);
        }
        if (!part) {
            controls.push_back(widget);
        }
    }
    return controls;
}

// The controls of `area` that `round` leaves out, by name.
inline Names missedBy(const std::vector<QWidget *> &round, QWidget *area)
{
    Names missed;
    for (QWidget *control : controlsIn(area)) {
        if (std::find(round.begin(), round.end(), control) == round.end()) {
            missed.push_back(nameOf(control).toStdString());
        }
    }
    return missed;
}

// How far the theme's focus ring reaches beyond a control: its gap and its width.
inline constexpr int kFocusRingReach = 4;

// Goes round `round` with Tab once more and, at every stop, looks at the window as the user
// sees it: the focus ring must show there, and its pixels must stand out by 3:1 or more from
// what its window shows beneath it, all around the control. The stops where it does not,
// by name, with the contrast found.
inline Names stopsWithoutVisibleRing(const std::vector<QWidget *> &round)
{
    QStringList faults;
    if (round.empty() || std::find(round.begin(), round.end(), nullptr) != round.end()) {
        return {"the round has no end"};
    }
    // Arrive at the first stop with Tab as well: the ring shows while the keyboard is in use.
    round.back()->setFocus(Qt::TabFocusReason);
    pumpPending();
    for (QWidget *stop : round) {
        press(Qt::Key_Tab);
        if (QApplication::focusWidget() != stop) {
            faults << nameOf(stop) + QStringLiteral(": Tab went to ") + focusName();
            stop->setFocus(Qt::TabFocusReason);
            pumpPending();
        }
        QWidget *window = stop->window();
        auto *ring = window->findChild<QWidget *>(QStringLiteral("FocusRing"), Qt::FindDirectChildrenOnly);
        if (!ring || !ring->isVisible()) {
            faults << nameOf(stop) + QStringLiteral(": no ring");
            continue;
        }
        const QImage seen = window->grab().toImage();
        ring->hide();
        const QImage beneath = window->grab().toImage();
        ring->show();
        const QRect control = ring->geometry().adjusted(kFocusRingReach, kFocusRingReach, -kFocusRingReach, -kFocusRingReach);
        const double found = frameContrast(seen, beneath, control, kFocusRingReach);
        if (found < 3.0) {
            faults << nameOf(stop) + QStringLiteral(": contrast %1").arg(found, 0, 'f', 2);
        }
    }
    // Back where the round begins.
    press(Qt::Key_Tab);
    Names names;
    for (const QString &fault : std::as_const(faults)) {
        names.push_back(fault.toStdString());
    }
    return names;
}

// What Tab does on a screen, from the focused control.
struct TabWalk {
    // The controls in the order Tab visits them, and their names: the screen's table.
    std::vector<QWidget *> round;
    Names order;
    // Everything wrong on the way: Shift+Tab going another way back, controls of the
    // screen the round misses, stops where the focus ring does not stand out. Empty when
    // all is well.
    Names problems;
};

inline TabWalk walkTabs(QWidget *area)
{
    TabWalk walk;
    walk.round = tabRound();
    walk.order = namesOf(walk.round);
    std::vector<QWidget *> back = tabRound(true);
    if (back.size() > 1) {
        std::reverse(back.begin() + 1, back.end());
    }
    if (back != walk.round) {
        walk.problems.push_back("Shift+Tab goes back another way: " + ::testing::PrintToString(namesOf(back)));
    }
    for (const std::string &missed : missedBy(walk.round, area)) {
        walk.problems.push_back("Tab never reaches " + missed);
    }
    for (const std::string &fault : stopsWithoutVisibleRing(walk.round)) {
        walk.problems.push_back(fault);
    }
    return walk;
}

} // namespace qv::test

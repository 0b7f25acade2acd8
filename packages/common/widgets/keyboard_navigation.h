#pragma once

#include "packages/common/widgets/accessible_control.h"

#include <functional>
#include <vector>

class QAbstractButton;
class QKeyEvent;
class QWidget;

namespace qv {

// Hands every key press that reaches `widget` to `handle` before the widget sees it; a
// true answer keeps the key from going further.
void handleKeys(QWidget *widget, std::function<bool(const QKeyEvent &)> handle);

// Whether `event` is Enter or Return without modifiers (the keypad's Enter counts).
bool isPlainEnter(const QKeyEvent &event);

// Lets the keyboard press a widget the app draws itself, as the mouse does: it takes the
// focus from Tab, and Enter, Return or Space press it. Screen readers meet it as a
// control of `role` whose press action does the same (describeControl).
void pressableByKeyboard(QWidget *widget, std::function<void()> press, ControlRole role = ControlRole::button);

// Enter and Return press `button` as Space does: outside a dialog Qt's push buttons, and
// its tool buttons and check boxes everywhere, take only Space.
void pressOnEnter(QAbstractButton *button);

// The arrow keys move the focus through `items` as through a list (Up or Left to the one
// before, Down or Right to the next, Home and End to the ends); Tab still stops at each.
void arrowKeysBetween(const std::vector<QWidget *> &items);

// Puts `controls` one after the other in the window's Tab order, where the first of them
// in that order stands now: for lists whose entries are made after those shown below them.
void keepTabOrder(const std::vector<QWidget *> &controls);

// Puts `controls` last in their window's Tab order, after every other stop: for a layer
// over the window (a toast) whose stops must follow whatever the window made after it.
void keepLastInTabOrder(const std::vector<QWidget *> &controls);

// Puts the Tab stops inside `holder` right after the stop before `holder` itself: for
// content that a holder made anew (after the controls shown below it were made).
void keepTabPlace(QWidget *holder);

// The first control of `area` that Tab reaches (shown, enabled, taking the focus from
// Tab), in the window's Tab order; null when it has none.
QWidget *firstControl(const QWidget *area);

// Moves the focus to the next (or previous) control inside `area`, from its last one back
// to its first: for a layer drawn over a window whose covered controls Tab must not reach.
// False when `area` has no control.
bool moveFocusWithin(QWidget *area, bool next);

// Gives the keyboard focus to the first control of `page` (or to the one `choose` names,
// when it names one) once the page just put in place has shown (on a later turn), unless
// the page is gone by then or the focus already lies inside it. A control not there yet
// (or not enabled) gets the focus once it is, unless the user has put it into the page.
void focusFirstControl(QWidget *page, std::function<QWidget *()> choose = {});

} // namespace qv

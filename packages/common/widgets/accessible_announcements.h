#pragma once

#include <QAccessible>

class QWidget;

namespace qv {

// Gives `widget` `role` on the accessibility bus where Qt would read it as a filler or a
// label (the pill's status, an alert). Without a name of its own it is named by what it
// says: a label by its text, any other widget by the labels it shows. Called before
// anything reads the widget: from its constructor.
void setAccessibleRole(QWidget *widget, QAccessible::Role role);

// Makes `widget` an alert: a screen reader meets it with the alert role and hears it
// each time it appears (Qt reports the showing; an Alert event goes out beside it for
// the bridges that speak those). A change of its name while it shows is reported too.
void markAsAlert(QWidget *widget);

} // namespace qv

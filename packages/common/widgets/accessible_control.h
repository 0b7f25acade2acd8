#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace qv {

// What a control the app draws itself stands for, as a screen reader names it.
// A status shows a state and can be pressed only while it is described as something else.
enum class ControlRole { button, link, pageTab, status };

// Shows `widget` to screen readers as the control it stands for: its role, its name (its
// accessible name, else what `name` says when read, else, for a label, the label's text), whether it is the selected one
// and a press action that does what a click does (none without `press`). Described
// again, the widget takes the new role and press.
void describeControl(QWidget *widget, ControlRole role, std::function<void()> press,
                     std::function<QString()> name = {});

// Whether a page tab described by describeControl is the chosen one; a change is told
// to screen readers.
void setControlSelected(QWidget *widget, bool selected);

} // namespace qv

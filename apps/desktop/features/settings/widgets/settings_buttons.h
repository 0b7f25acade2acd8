#pragma once

#include "packages/common/widgets/icons.h"

#include <QPushButton>
#include <QToolButton>

#include <functional>

namespace qv {

// The black "add" button of the list screens: a plus before the label.
class SettingsAddButton : public QPushButton {
    Q_OBJECT

public:
    SettingsAddButton(const QString &label, std::function<void()> onPressed, QWidget *parent);
};

// A compact 32 px icon button with a tooltip; disabled without a press action.
class SettingsIconButton : public QToolButton {
    Q_OBJECT

public:
    SettingsIconButton(IconName icon, const QString &tooltip, std::function<void()> onPressed, QWidget *parent);
};

} // namespace qv

#pragma once

#include "packages/common/widgets/icons.h"

#include <QWidget>

#include <functional>

class QVariantAnimation;

namespace qv {

// A rounded, lightly filled card that darkens a little under the pointer; a click
// anywhere on it (controls inside take their own clicks first) runs the tap action.
class SettingsCard : public QWidget {
    Q_OBJECT

public:
    SettingsCard(QWidget *content, std::function<void()> onTap, QWidget *parent);

    bool isHovered() const { return _hovered; }
    // The fill as drawn now (the hover change animates).
    QColor fill() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void animateTo(qreal overlay);

    std::function<void()> _onTap;
    bool _hovered = false;
    QVariantAnimation *_overlay;
};

// The filled box a list shows when it has no entries: icon, title and description.
class SettingsEmptyState : public QWidget {
    Q_OBJECT

public:
    SettingsEmptyState(IconName icon, const QString &title, const QString &description, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The base fill of cards and empty states: the surface colour at 55 % opacity.
QColor settingsCardFill(const QWidget *context);

} // namespace qv

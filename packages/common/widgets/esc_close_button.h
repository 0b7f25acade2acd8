#pragma once

#include <QColor>
#include <QWidget>

#include <functional>

class QLabel;

namespace qv {

// A square close button with a cross and the caption "ESC" under it; the background
// darkens a little while the pointer is over it.
class EscCloseButton : public QWidget {
    Q_OBJECT

public:
    EscCloseButton(std::function<void()> onTap, int size, QColor iconColor, QColor backgroundColor,
                   QWidget *parent = nullptr);

    bool isHovered() const { return _hovered; }
    // The button's square, without the caption.
    QRect buttonRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    QSize sizeHint() const override;

private:
    std::function<void()> _onTap;
    int _size;
    QColor _iconColor;
    QColor _backgroundColor;
    bool _hovered = false;
};

} // namespace qv

#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace qv {

// A spinning arc: the indeterminate circular progress indicator.
class CircularProgressIndicator : public QWidget {
    Q_OBJECT

public:
    explicit CircularProgressIndicator(int diameter = 32, qreal strokeWidth = 2.5, QWidget *parent = nullptr);

    void setColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    qreal _strokeWidth;
    QColor _color;
    QVariantAnimation *_rotation;
};

} // namespace qv

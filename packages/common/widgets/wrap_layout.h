#pragma once

#include <QLayout>
#include <QList>

namespace qv {

// Lays its items out in rows, left to right, starting a new row where the next item
// would pass the right edge. Items in a row are centred on the row's middle, so a taller
// item (a key cap inside a sentence) sits on the line the way inline text would. Rows
// start at the left edge, or with `centred` stand in the middle of the width.
class WrapLayout : public QLayout {
public:
    WrapLayout(int horizontalGap, int verticalGap, QWidget *parent = nullptr);

    void setCentred(bool centred) { _centred = centred; }
    ~WrapLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(_items.size()); }
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;

private:
    // Places the items in `rect` (when `apply`) and returns the height they take.
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> _items;
    int _horizontalGap;
    int _verticalGap;
    bool _centred = false;
};

} // namespace qv

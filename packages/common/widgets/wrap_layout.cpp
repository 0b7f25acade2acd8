#include "packages/common/widgets/wrap_layout.h"

#include <QWidget>

namespace qv {

WrapLayout::WrapLayout(int horizontalGap, int verticalGap, QWidget *parent)
    : QLayout(parent), _horizontalGap(horizontalGap), _verticalGap(verticalGap)
{
    setContentsMargins(0, 0, 0, 0);
}

WrapLayout::~WrapLayout()
{
    while (QLayoutItem *item = takeAt(0)) {
        delete item;
    }
}

void WrapLayout::addItem(QLayoutItem *item)
{
    _items.append(item);
}

QLayoutItem *WrapLayout::itemAt(int index) const
{
    return index >= 0 && index < _items.size() ? _items[index] : nullptr;
}

QLayoutItem *WrapLayout::takeAt(int index)
{
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

int WrapLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

QSize WrapLayout::sizeHint() const
{
    return minimumSize();
}

QSize WrapLayout::minimumSize() const
{
    // As narrow as the widest item; the height follows the width given.
    QSize size;
    for (const QLayoutItem *item : _items) {
        size = size.expandedTo(item->minimumSize());
    }
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void WrapLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int WrapLayout::arrange(const QRect &rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int top = area.top();
    qsizetype rowStart = 0;
    while (rowStart < _items.size()) {
        // Fill one row, then place it.
        int rowWidth = 0;
        int rowHeight = 0;
        qsizetype rowEnd = rowStart;
        for (; rowEnd < _items.size(); ++rowEnd) {
            const QLayoutItem *item = _items[rowEnd];
            if (item->isEmpty()) {
                continue;
            }
            const QSize hint = item->sizeHint();
            const int needed = rowWidth == 0 ? hint.width() : rowWidth + _horizontalGap + hint.width();
            if (rowWidth > 0 && needed > area.width()) {
                break;
            }
            rowWidth = needed;
            rowHeight = qMax(rowHeight, hint.height());
        }
        if (apply) {
            int left = _centred ? area.left() + qMax(0, area.width() - rowWidth) / 2 : area.left();
            for (qsizetype i = rowStart; i < rowEnd; ++i) {
                QLayoutItem *item = _items[i];
                if (item->isEmpty()) {
                    continue;
                }
                const QSize hint = item->sizeHint();
                const int width = qMin(hint.width(), area.width());
                item->setGeometry(QRect(left, top + (rowHeight - hint.height()) / 2, width, hint.height()));
                left += width + _horizontalGap;
            }
        }
        if (rowEnd == rowStart) {
            break;
        }
        top += rowHeight;
        rowStart = rowEnd;
        if (rowStart < _items.size()) {
            top += _verticalGap;
        }
    }
    const QMargins margins = contentsMargins();
    return top - area.top() + margins.top() + margins.bottom();
}

} // namespace qv

#include "packages/common/widgets/photo_pane_layout.h"

#include "packages/theme/theme_data.h"

#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

CoverImage::CoverImage(QPixmap image, QWidget *parent) : QWidget(parent), _image(std::move(image))
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

void CoverImage::paintEvent(QPaintEvent *)
{
    if (_image.isNull() || width() <= 0 || height() <= 0) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF source = _image.deviceIndependentSize();
    const qreal scale = qMax(width() / source.width(), height() / source.height());
    const QSizeF drawn = source * scale;
    const QRectF target((width() - drawn.width()) / 2, (height() - drawn.height()) / 2, drawn.width(), drawn.height());
    p.drawPixmap(target, _image, QRectF(QPointF(0, 0), _image.size()));
}

PhotoPaneLayout::PhotoPaneLayout(const QString &photoKey, QWidget *parent)
    : QWidget(parent), _photo(new CoverImage(QPixmap(QString::fromLatin1(kPhotoAsset)), this)),
      _pane(new QWidget(this)), _scroll(new QScrollArea(_pane))
{
    _photo->setObjectName(photoKey);
    _pane->setAutoFillBackground(true);
    QPalette palette = _pane->palette();
    palette.setColor(QPalette::Window, themeOf(parent).colorScheme.surface);
    _pane->setPalette(palette);
    auto *paneLayout = new QVBoxLayout(_pane);
    paneLayout->setSpacing(0);
    paneLayout->addWidget(_scroll);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab stops at the content's controls only; the pane scrolls to the focused one.
    _scroll->setFocusPolicy(Qt::NoFocus);
    _scroll->viewport()->setAutoFillBackground(false);
    place();
}

int PhotoPaneLayout::contentPaneWidth(int width)
{
    if (width < kPhotoMinimumWidth) {
        return width;
    }
    return std::clamp(int(std::lround(0.4 * width)), 440, 560);
}

QMargins PhotoPaneLayout::contentInsets(int paneWidth, int height)
{
    const int horizontal = paneWidth >= 500 ? 48 : paneWidth >= 360 ? 24 : 16;
    const int vertical = height >= 600 ? 28 : 16;
    return {horizontal, vertical, horizontal, vertical};
}

void PhotoPaneLayout::setChild(QWidget *child)
{
    if (_child) {
        // Usually called from inside one of the old content's own controls.
        QWidget *old = _scroll->takeWidget();
        old->hide();
        old->deleteLater();
    }
    _child = child;
    if (child) {
        child->setAutoFillBackground(false);
        _scroll->setWidget(child);
    }
}

void PhotoPaneLayout::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void PhotoPaneLayout::place()
{
    const int paneWidth = contentPaneWidth(width());
    const bool photo = width() >= kPhotoMinimumWidth;
    _photo->setVisible(photo);
    if (photo) {
        _photo->setGeometry(0, 0, width() - paneWidth, height());
    }
    _pane->setGeometry(width() - paneWidth, 0, paneWidth, height());
    _pane->layout()->setContentsMargins(contentInsets(paneWidth, height()));
}

} // namespace qv

#include "packages/common/widgets/dimmed_dialog.h"

#include "packages/common/widgets/toast_notification.h"

#include <QAction>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace qv {

DimmedDialog::DimmedDialog(QWidget *opener)
    : QDialog(opener, Qt::Dialog | Qt::FramelessWindowHint), _window(opener->window())
{
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    setModal(true);
    QWidget *host = this;
    if (ToastOverlay *mainToasts = ToastOverlay::of(opener)) {
        _toasts = new ToastOverlay(mainToasts->clock(), this);
        mainToasts->setCover(_toasts);
        host = _toasts;
    }
    _area = new QWidget(host);
    _area->setObjectName(QStringLiteral("DimmedDialogArea"));
    if (_toasts) {
        _toasts->setContent(_area);
    }
    if (_window) {
        _window->installEventFilter(this);
        // The dialog covers the window's menu bar and blocks the window: the window's key
        // combinations (Quit) work here as they do there.
        for (QAction *action : _window->actions()) {
            if (!action->shortcut().isEmpty()) {
                addAction(action);
            }
        }
    }
    followWindow();
}

DimmedDialog::~DimmedDialog() = default;

void DimmedDialog::followWindow()
{
    if (_window) {
        setGeometry(_window->geometry());
    }
}

bool DimmedDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        followWindow();
    }
    return QDialog::eventFilter(watched, event);
}

void DimmedDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    if (_toasts) {
        _toasts->setGeometry(rect());
    }
    _area->setGeometry(rect());
    placeCard();
}

void DimmedDialog::mousePressEvent(QMouseEvent *event)
{
    // A press on the dimmed area around the card closes the dialog.
    if (!cardGeometry().contains(event->position().toPoint())) {
        reject();
        return;
    }
    QDialog::mousePressEvent(event);
}

void DimmedDialog::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0, 0, 0, 138));
    // A soft shadow under the card, its elevation.
    const QRect card = cardGeometry();
    for (int i = 1; i <= 12; ++i) {
        QPainterPath path;
        path.addRoundedRect(QRectF(card).adjusted(-i, -i + 6, i, i + 6), _cornerRadius + i, _cornerRadius + i);
        p.fillPath(path, QColor(0, 0, 0, 6));
    }
    // The card itself, under whatever its content draws.
    QPainterPath surface;
    surface.addRoundedRect(QRectF(card), _cornerRadius, _cornerRadius);
    p.fillPath(surface, Qt::white);
}

} // namespace qv

#include "packages/theme/focus_ring.h"

#include "packages/theme/theme_data.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>

namespace qv {

namespace {

constexpr const char *kRadius = "focusRingRadius";
constexpr const char *kTarget = "focusRingTarget";

QWidget *ringTarget(QWidget *control)
{
    const QVariant target = control->property(kTarget);
    if (target.isValid()) {
        if (QWidget *widget = target.value<QPointer<QWidget>>()) {
            return widget;
        }
    }
    return control;
}

int cornerRadius(const QWidget *control, const ThemeDataContainer &theme)
{
    const QVariant own = control->property(kRadius);
    if (own.isValid()) {
        return own.toInt();
    }
    if (qobject_cast<const QPushButton *>(control)) {
        const QString variant = control->property("variant").toString();
        if (variant == QLatin1String("filled")) {
            return theme.buttons.filled.cornerRadius;
        }
        if (variant == QLatin1String("text")) {
            return theme.buttons.text.cornerRadius;
        }
        if (variant == QLatin1String("outlined")) {
            return theme.buttons.outlined.cornerRadius;
        }
    }
    if (qobject_cast<const QLineEdit *>(control) || qobject_cast<const QTextEdit *>(control)
        || qobject_cast<const QPlainTextEdit *>(control)) {
        return theme.input.cornerRadius;
    }
    return theme.focusRing.cornerRadius;
}

bool isModifier(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
        return true;
    default:
        return false;
    }
}

} // namespace

void setFocusRingRadius(QWidget *control, int radius)
{
    control->setProperty(kRadius, radius);
}

void setFocusRingTarget(QWidget *control, QWidget *target)
{
    control->setProperty(kTarget, QVariant::fromValue(QPointer<QWidget>(target)));
}

FocusRingFrame::FocusRingFrame(QWidget *window) : QWidget(window)
{
    setObjectName(QStringLiteral("FocusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void FocusRingFrame::place(const FocusRingStyle &style, const QRect &box, int radius, const QRect &visible)
{
    _style = style;
    _radius = radius;
    const int reach = style.reach();
    const QRect frame = box.adjusted(-reach, -reach, reach, reach);
    _clip = visible.translated(-frame.topLeft());
    setGeometry(frame);
    raise();
    show();
    update();
}

void FocusRingFrame::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipRect(_clip);
    p.setPen(QPen(_style.color, _style.width));
    p.setBrush(Qt::NoBrush);
    // The pen's middle runs half its width inside the frame's edge, so the ring fills
    // whole pixels and keeps `gap` pixels of ground between it and the control.
    const qreal half = _style.width / 2.0;
    const QRectF ring = QRectF(rect()).adjusted(half, half, -half, -half);
    const qreal radius = _radius + _style.gap + half;
    p.drawRoundedRect(ring, radius, radius);
}

FocusRingController::FocusRingController(ThemedRoot *root) : QObject(root), _root(root)
{
    connect(qApp, &QApplication::focusChanged, this, &FocusRingController::follow);
    qApp->installEventFilter(this);
}

FocusRingController::~FocusRingController()
{
    qApp->removeEventFilter(this);
    delete _frame.data();
}

FocusRingFrame *FocusRingController::frame() const
{
    return _frame && _frame->isVisible() ? _frame.data() : nullptr;
}

bool FocusRingController::ownsControl(const QWidget *control) const
{
    for (const QWidget *w = control; w; w = w->parentWidget()) {
        if (qobject_cast<const ThemedRoot *>(w)) {
            return w == _root;
        }
    }
    return false;
}

bool FocusRingController::showsOn(const QWidget *control) const
{
    const Qt::WindowType kind = control->window()->windowType();
    if (kind == Qt::Popup || kind == Qt::ToolTip) {
        return false;
    }
    // A text field shows where typing goes also after a click.
    return _keyboard || control->testAttribute(Qt::WA_InputMethodEnabled);
}

void FocusRingController::follow()
{
    QWidget *control = QApplication::focusWidget();
    _control = control;
    QWidget *target = control ? ringTarget(control) : nullptr;
    if (!control || !ownsControl(control) || !showsOn(control) || !target->isVisible()) {
        if (_frame) {
            _frame->hide();
        }
        return;
    }
    QWidget *window = target->window();
    QRect box(target->mapTo(window, QPoint(0, 0)), target->size());
    // What of the control its ancestors leave in view (a scroll area cuts it).
    QRect visible = box;
    for (QWidget *p = target->parentWidget(); p && p != window; p = p->parentWidget()) {
        visible &= QRect(p->mapTo(window, QPoint(0, 0)), p->size());
    }
    if (visible.isEmpty()) {
        if (_frame) {
            _frame->hide();
        }
        return;
    }
    if (_frame && _frame->parentWidget() != window) {
        delete _frame.data();
    }
    if (!_frame) {
        _frame = new FocusRingFrame(window);
    }
    const ThemeDataContainer &theme = _root->theme();
    const int reach = theme.focusRing.reach();
    const int radius = qMin(cornerRadius(control, theme), qMin(box.width(), box.height()) / 2);
    _frame->place(theme.focusRing, box, radius, visible.adjusted(-reach, -reach, reach, reach));
}

bool FocusRingController::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        if (!_keyboard && !isModifier(static_cast<QKeyEvent *>(event)->key())) {
            _keyboard = true;
            follow();
        }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
        if (_keyboard) {
            _keyboard = false;
            follow();
        }
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
    case QEvent::DynamicPropertyChange:
        // The focused control, or something it lies in, moved, changed size or showed.
        if (_control && watched->isWidgetType() && watched != _frame) {
            QWidget *target = ringTarget(_control);
            auto *widget = static_cast<QWidget *>(watched);
            if (widget == _control || widget == target || widget->isAncestorOf(target)) {
                follow();
            }
        }
        break;
    default:
        break;
    }
    return false;
}

} // namespace qv

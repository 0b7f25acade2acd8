#include "packages/common/widgets/toast_notification.h"

#include "packages/common/widgets/accessible_announcements.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv {

namespace {
constexpr int kMargin = 16;
constexpr int kGap = 8;
constexpr int kToastWidth = 340;
} // namespace

ErrorToast::ErrorToast(const QString &title, QWidget *parent) : QFrame(parent), _title(new QLabel(this))
{
    setObjectName(QStringLiteral("ToastNotification"));
    markAsAlert(this);
    const ThemeDataContainer &theme = themeOf(parent);
    const QColor error = theme.colorScheme.error;
    setStyleSheet(QStringLiteral("#ToastNotification { background: %1; border: 1px solid %2; border-left: 4px solid %3;"
                                 " border-radius: 8px; }")
                      .arg(theme.colorScheme.surface.name(), QColor(0xE6, 0xE6, 0xE6).name(), error.name()));
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 3);
    shadow->setColor(QColor(0, 0, 0, 40));
    setGraphicsEffect(shadow);

    auto *iconLabel = new QLabel(this);
    showIcon(*iconLabel, IconName::error, error, 20);
    _title->setObjectName(QStringLiteral("ToastTitle"));
    _title->setText(title);
    _title->setWordWrap(true);
    applyTextStyle(_title, theme.typography[TextSlot::bodyMedium]);
    auto *close = new QToolButton(this);
    close->setObjectName(QStringLiteral("ToastCloseButton"));
    close->setIcon(icon(IconName::close, theme.colorScheme.primary, 16));
    close->setAutoRaise(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    connect(close, &QToolButton::clicked, this, &ErrorToast::closeRequested);
    pressOnEnter(close);
    // The cross says nothing to a screen reader: the button is named by what it does,
    // in the language of the window it shows over.
    if (textsOrNone(close)) {
        followTexts(close, [close] { close->setAccessibleName(textsAt(close).desktop().controls().close()); });
    }

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 10, 8, 10);
    layout->setSpacing(10);
    layout->addWidget(iconLabel, 0, Qt::AlignTop);
    layout->addWidget(_title, 1);
    layout->addWidget(close, 0, Qt::AlignTop);
    setFixedWidth(kToastWidth);
}

QString ErrorToast::title() const
{
    return _title->text();
}

ToastOverlay::ToastOverlay(Clock &clock, QWidget *parent) : QWidget(parent), _clock(clock)
{
    setObjectName(QStringLiteral("ToastOverlay"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

ToastOverlay::~ToastOverlay()
{
    qApp->removeEventFilter(this);
}

void ToastOverlay::setContent(QWidget *content)
{
    delete _content;
    _content = content;
    if (content) {
        content->setParent(this);
        layout()->addWidget(content);
        content->show();
    }
    for (const Shown &shown : _shown) {
        if (shown.toast) {
            shown.toast->raise();
        }
    }
}

void ToastOverlay::showToast(const QString &text)
{
    if (_cover && _cover->isVisible()) {
        _cover->showToast(text);
        return;
    }
    if (toasts().empty()) {
        qApp->installEventFilter(this);
    }
    auto *toast = new ErrorToast(text, this);
    QPointer<ErrorToast> guard(toast);
    connect(toast, &ErrorToast::closeRequested, this, [this, guard] { dismiss(guard); });
    Timer expiry = _clock.oneShot(kToastDuration, [this, guard] { dismiss(guard); });
    _shown.push_back(Shown{guard, std::move(expiry)});
    toast->adjustSize();
    toast->show();
    toast->raise();
    place();
}

std::vector<ErrorToast *> ToastOverlay::toasts() const
{
    std::vector<ErrorToast *> result;
    for (const Shown &shown : _shown) {
        if (shown.toast) {
            result.push_back(shown.toast);
        }
    }
    return result;
}

void ToastOverlay::dismiss(ErrorToast *toast)
{
    for (auto it = _shown.begin(); it != _shown.end(); ++it) {
        if (it->toast == toast) {
            // The entry goes first: deleting the toast must not run this again.
            Shown gone = std::move(*it);
            _shown.erase(it);
            gone.expiry.cancel();
            if (ErrorToast *toast = gone.toast.data()) {
                // The shadow paints outside the card: all of it is painted over again, or
                // a window without a compositor keeps the card's picture where it stood.
                const QRect painted = toast->graphicsEffect() ? toast->graphicsEffect()->boundingRect().toAlignedRect()
                                                              : toast->rect();
                const QRect area = painted.translated(toast->pos()).united(toast->geometry());
                toast->hide();
                delete toast;
                update(area);
            }
            break;
        }
    }
    if (toasts().empty()) {
        qApp->removeEventFilter(this);
    }
    place();
}

bool ToastOverlay::eventFilter(QObject *watched, QEvent *event)
{
    // Tab reaches the toasts after the window's own controls, also those the window made
    // after a toast showed (a page chosen later, a list loaded later).
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        auto *widget = qobject_cast<QWidget *>(watched);
        if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && widget && widget->window() == window()) {
            std::vector<QWidget *> closes;
            for (ErrorToast *toast : toasts()) {
                if (auto *close = toast->findChild<QWidget *>(QStringLiteral("ToastCloseButton"))) {
                    closes.push_back(close);
                }
            }
            keepLastInTabOrder(closes);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ToastOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void ToastOverlay::place()
{
    int top = kMargin;
    for (const Shown &shown : _shown) {
        if (!shown.toast) {
            continue;
        }
        // As tall as the text needs wrapped at the toast's width: a longer text takes
        // more lines, none of them cut.
        const int height = shown.toast->hasHeightForWidth() ? shown.toast->heightForWidth(kToastWidth)
                                                            : shown.toast->sizeHint().height();
        shown.toast->setGeometry(width() - kMargin - kToastWidth, top, kToastWidth, height);
        top += height + kGap;
    }
}

ToastOverlay *ToastOverlay::of(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *overlay = qobject_cast<ToastOverlay *>(const_cast<QWidget *>(w))) {
            return overlay;
        }
    }
    return nullptr;
}

void showToastNotification(const QPointer<QWidget> &context, const QString &text)
{
    if (text.isEmpty() || !context) {
        return;
    }
    if (ToastOverlay *overlay = ToastOverlay::of(context)) {
        overlay->showToast(text);
    }
}

} // namespace qv

#include "packages/common/widgets/keyboard_navigation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <memory>

namespace qv {

namespace {

// Hands the key presses that reach one widget to a function; true keeps a key from going further.
class KeyPressHandler final : public QObject {
public:
    KeyPressHandler(QWidget *widget, std::function<bool(const QKeyEvent &)> handle)
        : QObject(widget), _handle(std::move(handle))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        // Copied first: what the key does may take the widget, and this handler, away.
        const std::function<bool(const QKeyEvent &)> handle = _handle;
        return handle(*static_cast<QKeyEvent *>(event));
    }

private:
    std::function<bool(const QKeyEvent &)> _handle;
};

bool plain(const QKeyEvent &event)
{
    return (event.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool takesTab(const QWidget *widget)
{
    return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && widget->isVisible() && widget->isEnabled()
        && !widget->focusProxy();
}

bool inside(const QWidget *area, const QWidget *widget)
{
    return widget && (widget == area || area->isAncestorOf(widget));
}

} // namespace

void handleKeys(QWidget *widget, std::function<bool(const QKeyEvent &)> handle)
{
    new KeyPressHandler(widget, std::move(handle));
}

bool isPlainEnter(const QKeyEvent &event)
{
    return plain(event) && (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter);
}

void pressableByKeyboard(QWidget *widget, std::function<void()> press, ControlRole role)
{
    describeControl(widget, role, press);
    // From Tab only, as Qt's tool buttons: a click keeps the focus where it was (a field
    // being typed in keeps it, and commits nothing on the way).
    widget->setFocusPolicy(Qt::TabFocus);
    new KeyPressHandler(widget, [press = std::move(press)](const QKeyEvent &event) {
        if (!(isPlainEnter(event) || (plain(event) && event.key() == Qt::Key_Space))) {
            return false;
        }
        if (!event.isAutoRepeat() && press) {
            press();
        }
        return true;
    });
}

void pressOnEnter(QAbstractButton *button)
{
    QPointer<QAbstractButton> target(button);
    new KeyPressHandler(button, [target](const QKeyEvent &event) {
        if (!isPlainEnter(event)) {
            return false;
        }
        if (!event.isAutoRepeat() && target && target->isEnabled()) {
            target->click();
        }
        return true;
    });
}

void arrowKeysBetween(const std::vector<QWidget *> &items)
{
    auto list = std::make_shared<std::vector<QPointer<QWidget>>>(items.begin(), items.end());
    for (std::size_t i = 0; i < items.size(); ++i) {
        new KeyPressHandler(items[i], [list, i](const QKeyEvent &event) {
            if (!plain(event)) {
                return false;
            }
            int step = 0;
            int from = int(i);
            switch (event.key()) {
            case Qt::Key_Up:
            case Qt::Key_Left: step = -1; break;
            case Qt::Key_Down:
            case Qt::Key_Right: step = 1; break;
            case Qt::Key_Home: step = 1, from = -1; break;
            case Qt::Key_End: step = -1, from = int(list->size()); break;
            default: return false;
            }
            for (int at = from + step; at >= 0 && at < int(list->size()); at += step) {
                QWidget *item = (*list)[std::size_t(at)];
                if (item && takesTab(item)) {
                    item->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
                    break;
                }
            }
            return true;
        });
    }
}

void keepTabOrder(const std::vector<QWidget *> &controls)
{
    if (controls.size() < 2) {
        return;
    }
    // The one the chain reaches first from the window, and what comes before it.
    QWidget *window = controls.front()->window();
    QWidget *earliest = nullptr;
    for (QWidget *w = window->nextInFocusChain(); w && w != window && !earliest; w = w->nextInFocusChain()) {
        if (std::find(controls.begin(), controls.end(), w) != controls.end()) {
            earliest = w;
        }
    }
    if (!earliest) {
        return;
    }
    QWidget *previous = earliest->previousInFocusChain();
    for (QWidget *control : controls) {
        if (control != previous) {
            QWidget::setTabOrder(previous, control);
        }
        previous = control;
    }
}

void keepLastInTabOrder(const std::vector<QWidget *> &controls)
{
    if (controls.empty()) {
        return;
    }
    QWidget *window = controls.front()->window();
    QWidget *last = nullptr;
    for (QWidget *w = window->previousInFocusChain(); w != window && !last; w = w->previousInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus
            && std::find(controls.begin(), controls.end(), w) == controls.end()) {
            last = w;
        }
    }
    if (!last) {
        return;
    }
    for (QWidget *control : controls) {
        QWidget::setTabOrder(last, control);
        last = control;
    }
}

void keepTabPlace(QWidget *holder)
{
    std::vector<QWidget *> stops;
    for (QWidget *w = holder->nextInFocusChain(); w != holder; w = w->nextInFocusChain()) {
        if (holder->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus) {
            stops.push_back(w);
        }
    }
    QWidget *before = nullptr;
    for (QWidget *w = holder->previousInFocusChain(); w != holder && !before; w = w->previousInFocusChain()) {
        if (!holder->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus) {
            before = w;
        }
    }
    if (!before) {
        return;
    }
    for (QWidget *stop : stops) {
        QWidget::setTabOrder(before, stop);
        before = stop;
    }
}

QWidget *firstControl(const QWidget *area)
{
    auto *start = const_cast<QWidget *>(area);
    if (takesTab(start)) {
        return start;
    }
    for (QWidget *w = start->nextInFocusChain(); w && w != start; w = w->nextInFocusChain()) {
        if (area->isAncestorOf(w) && takesTab(w)) {
            return w;
        }
    }
    return nullptr;
}

bool moveFocusWithin(QWidget *area, bool next)
{
    QWidget *from = QApplication::focusWidget();
    if (!inside(area, from)) {
        from = area;
    }
    for (QWidget *w = next ? from->nextInFocusChain() : from->previousInFocusChain(); w && w != from;
         w = next ? w->nextInFocusChain() : w->previousInFocusChain()) {
        if (inside(area, w) && takesTab(w)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return false;
}

namespace {

// Waits for a page's first control to be there and enabled (a device list still loading,
// say), then gives it the focus, unless the user has put the focus into the page meanwhile.
// Lives until then, or as long as the page.
class FocusWhenReady final : public QObject {
public:
    FocusWhenReady(QWidget *page, std::function<QWidget *()> choose) : QObject(page), _page(page), _choose(std::move(choose))
    {
        qApp->installEventFilter(this);
    }
    ~FocusWhenReady() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if ((event->type() == QEvent::Show || event->type() == QEvent::EnabledChange) && watched->isWidgetType()
            && inside(_page, static_cast<QWidget *>(watched)) && !_checking) {
            // Looked at once the change is complete, after what a page shown inside this one
            // asked for its own first control.
            _checking = true;
            QTimer::singleShot(0, this, [this] { check(); });
        }
        return false;
    }

private:
    void check()
    {
        _checking = false;
        if (inside(_page, _page->window()->focusWidget())) {
            deleteLater();
        } else if (QWidget *target = _choose(); target && takesTab(target)) {
            target->setFocus(Qt::OtherFocusReason);
            deleteLater();
        }
    }

    QWidget *_page;
    std::function<QWidget *()> _choose;
    bool _checking = false;
};

} // namespace

void focusFirstControl(QWidget *page, std::function<QWidget *()> choose)
{
    if (!choose) {
        choose = [page] { return firstControl(page); };
    }
    QTimer::singleShot(0, page, [page, choose = std::move(choose)] {
        if (inside(page, page->window()->focusWidget())) {
            return;
        }
        if (QWidget *target = choose(); target && takesTab(target)) {
            target->setFocus(Qt::OtherFocusReason);
            return;
        }
        // Not there yet: the keyboard starts there once it is.
        new FocusWhenReady(page, choose);
    });
}

} // namespace qv

#include "apps/desktop/services/window_manager.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace qv {

WindowManager::WindowManager(QWidget *window, QObject *parent) : QObject(parent), _window(window)
{
    if (_window) {
        _window->installEventFilter(this);
    }
    // Quitting the application closes its windows first; those closes must go through.
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
    }
}

WindowManager::~WindowManager()
{
    if (_window) {
        _window->removeEventFilter(this);
    }
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

void WindowManager::ensureInitialized() {}

void WindowManager::setTitleBarHidden(bool) {}

int WindowManager::menuHeight() const
{
    const auto *main = qobject_cast<const QMainWindow *>(_window.data());
    const QWidget *bar = main ? main->menuWidget() : nullptr;
    return bar ? bar->sizeHint().height() : 0;
}

void WindowManager::setMinimumSize(QSize size)
{
    if (_window) {
        _window->setMinimumSize(size + QSize(0, menuHeight()));
    }
}

void WindowManager::setSize(QSize size)
{
    if (_window) {
        _window->resize(size + QSize(0, menuHeight()));
    }
}

void WindowManager::setMenu(const QString &title, const QList<WindowMenuItem> &items,
                            std::function<void(const QString &key)> chosen)
{
    auto *main = qobject_cast<QMainWindow *>(_window.data());
    if (!main) {
        return;
    }
    const int before = menuHeight();
    const QSize minimum = _window->minimumSize();
    const QSize size = _window->size();
    QMenuBar *bar = main->menuBar();
    bar->setObjectName(QStringLiteral("WindowMenuBar"));
    QMenu *menu = bar->addMenu(title);
    menu->setObjectName(QStringLiteral("WindowMenu"));
    for (const auto &[key, label, shortcut] : items) {
        QAction *action = menu->addAction(label);
        action->setObjectName(QStringLiteral("WindowMenuItem_") + key);
        if (!shortcut.isEmpty()) {
            action->setShortcut(shortcut);
            // The window's own actions are the ones a dimmed dialog over it takes on.
            _window->addAction(action);
        }
        connect(action, &QAction::triggered, this, [chosen, key = key] {
            if (chosen) {
                chosen(key);
            }
        });
    }
    // The content keeps the size it was given; the window grows by the bar.
    const int grown = menuHeight() - before;
    if (grown > 0) {
        if (!minimum.isEmpty()) {
            _window->setMinimumSize(minimum + QSize(0, grown));
        }
        _window->resize(size + QSize(0, grown));
    }
}

void WindowManager::setPreventClose(bool prevent)
{
    _preventClose = prevent;
}

void WindowManager::setCloseListener(std::function<void()> listener)
{
    _closeListener = std::move(listener);
}

bool WindowManager::isVisible() const
{
    return _window && _window->isVisible();
}

bool WindowManager::isMinimized() const
{
    return _window && _window->isMinimized();
}

void WindowManager::hide()
{
    if (_window) {
        _window->hide();
    }
}

void WindowManager::minimize()
{
    if (_window) {
        _window->showMinimized();
    }
}

void WindowManager::show()
{
    if (!_window) {
        return;
    }
    if (_window->isMinimized()) {
        _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
    }
    _window->show();
    _window->raise();
    _window->activateWindow();
}

void WindowManager::focus()
{
    if (_window) {
        _window->activateWindow();
        _window->setFocus(Qt::ActiveWindowFocusReason);
    }
}

bool WindowManager::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
        _appQuitting = true;
        return false;
    }
    if (watched == _window && event->type() == QEvent::Close && _preventClose && !_appQuitting) {
        event->ignore();
        if (_closeListener) {
            _closeListener();
        }
        return true;
    }
    return false;
}

} // namespace qv

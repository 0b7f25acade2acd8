#include "apps/desktop/services/window_manager.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>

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

void WindowManager::setMinimumSize(QSize size)
{
    if (_window) {
        _window->setMinimumSize(size);
    }
}

void WindowManager::setSize(QSize size)
{
    if (_window) {
        _window->resize(size);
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

#pragma once

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>
#include <utility>

namespace qv {

// One item of the window's menu: what `chosen` is told, its label, and its key
// combination (none when empty).
struct WindowMenuItem {
    QString key;
    QString label;
    QKeySequence shortcut;
};

// What the app does with its own main window: its size limits, whether the close
// button closes it, and showing, hiding and focusing it. The window is the native
// window that hosts the main instance.
class WindowManager : public QObject {
    Q_OBJECT

public:
    explicit WindowManager(QWidget *window, QObject *parent = nullptr);
    ~WindowManager() override;

    QWidget *window() const { return _window; }

    void ensureInitialized();
    // A hidden title bar with its buttons still shown. Linux window managers draw their
    // own title bar and offer no such style, so the window keeps its native one.
    void setTitleBarHidden(bool windowButtonsVisible);
    // Sizes of the window's content, below its menu bar when it has one.
    void setMinimumSize(QSize size);
    void setSize(QSize size);

    // A menu bar on the window with one menu, `title`, of `items` (in order); choosing one
    // calls `chosen` with its key. The content keeps its size. An item's key combination
    // works in the window and in the dimmed dialogs over it (which cover its menu bar).
    void setMenu(const QString &title, const QList<WindowMenuItem> &items,
                 std::function<void(const QString &key)> chosen);

    // While set, the window's close button only reports onClose and closes nothing.
    void setPreventClose(bool prevent);
    bool isPreventClose() const { return _preventClose; }
    // Called for every close the user asks for while closing is prevented.
    void setCloseListener(std::function<void()> listener);

    bool isVisible() const;
    bool isMinimized() const;
    void hide();
    void minimize();
    // Shows the window, restoring it first when it is minimised, and raises it.
    void show();
    void focus();

    // Sees the application's quit and the window's closes.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // What the window holds above its content.
    int menuHeight() const;

    QPointer<QWidget> _window;
    bool _preventClose = false;
    bool _appQuitting = false;
    std::function<void()> _closeListener;
};

} // namespace qv

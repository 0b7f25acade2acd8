#pragma once

#include "runtime/core/error.h"
#include "runtime/instance/ui_instance.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>

namespace qv {

// The runtime was destroyed while a window it was asked for had not started yet.
class RuntimeGoneError : public Error {
public:
    RuntimeGoneError();
};

// The app library's entry: called once for every UI instance the runtime starts.
using AppEntry = void (*)(UiInstance *instance);

// The process's UI runtime: starts UI instances, hands each its window argument,
// runs the native host's window-created hook, then calls the app's entry.
class Runtime : public QObject {
    Q_OBJECT
public:
    using WindowCreatedHook = std::function<void(UiInstance &)>;

    explicit Runtime(AppEntry entry, QObject *parent = nullptr);
    ~Runtime() override;

    // The native host registers its plugins and channels here; runs before the app's entry.
    void setWindowCreatedHook(WindowCreatedHook hook);

    // The main instance's window id; the other instances address it by this.
    static constexpr int kMainWindowId = 0;

    // Starts the main instance (window id kMainWindowId) inside `host`, a widget of the native main window.
    UiInstance &startMainInstance(QWidget *host);

    // Multi-window facility: a new window with its own UI instance, hosted in a new
    // hidden top-level widget; resolves to its window id once the instance has started.
    // Throws RuntimeGoneError when the runtime is destroyed before that.
    QCoro::Task<int> createWindow(QString argument);

    UiInstance *instance(int windowId) const;
    std::vector<int> windowIds() const;
    // Ends the window's instance (its root view first, then the app's state) and
    // deletes the window if the runtime created it.
    void closeWindow(int windowId);

private:
    UiInstance &start(int windowId, QString argument, QWidget *host);

    AppEntry _entry;
    WindowCreatedHook _hook;
    std::map<int, std::unique_ptr<UiInstance>> _instances;
    std::map<int, QPointer<QWidget>> _ownedHosts;
    int _nextWindowId = 1;
};

} // namespace qv

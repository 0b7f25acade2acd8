#include "runtime.h"

#include <QWidget>

#include "runtime/core/later_turn.h"

#include <QPointer>

#include <chrono>

namespace qv {

RuntimeGoneError::RuntimeGoneError()
    : Error("The runtime was shut down before the new window started.")
{
}

Runtime::Runtime(AppEntry entry, QObject *parent)
    : QObject(parent)
    , _entry(entry)
{
}

Runtime::~Runtime()
{
    // Instances first (each takes down its root view, then the app's state), then the
    // windows we created. Each leaves the table before it goes, the main one first:
    // a closing screen may still look the other windows up (to tell them it is going).
    while (!_instances.empty()) {
        auto closing = _instances.extract(_instances.begin());
        closing.mapped().reset();
    }
    for (auto &[id, host] : _ownedHosts) {
        delete host.data();
    }
}

void Runtime::setWindowCreatedHook(WindowCreatedHook hook)
{
    _hook = std::move(hook);
}

UiInstance &Runtime::startMainInstance(QWidget *host)
{
    return start(kMainWindowId, QString(), host);
}

QCoro::Task<int> Runtime::createWindow(QString argument)
{
    // A new engine starts on a later turn, never inside the caller's turn.
    const QPointer<Runtime> self(this);
    co_await laterTurn();
    if (!self) {
        throw RuntimeGoneError();
    }
    const int windowId = _nextWindowId++;
    auto *host = new QWidget();
    _ownedHosts[windowId] = host;
    start(windowId, std::move(argument), host);
    co_return windowId;
}

UiInstance &Runtime::start(int windowId, QString argument, QWidget *host)
{
    auto instance = std::make_unique<UiInstance>(*this, windowId, std::move(argument), host);
    UiInstance &ref = *instance;
    _instances[windowId] = std::move(instance);
    if (_hook) {
        _hook(ref);
    }
    if (_entry) {
        _entry(&ref);
    }
    return ref;
}

UiInstance *Runtime::instance(int windowId) const
{
    auto it = _instances.find(windowId);
    return it == _instances.end() ? nullptr : it->second.get();
}

std::vector<int> Runtime::windowIds() const
{
    std::vector<int> ids;
    for (const auto &[id, instance] : _instances) {
        ids.push_back(id);
    }
    return ids;
}

void Runtime::closeWindow(int windowId)
{
    _instances.erase(windowId);
    auto it = _ownedHosts.find(windowId);
    if (it != _ownedHosts.end()) {
        delete it->second.data();
        _ownedHosts.erase(it);
    }
}

} // namespace qv

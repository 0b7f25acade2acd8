#include "semaphore.h"

#include "runtime/async/state_error.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>

namespace qv {

struct Semaphore::WaiterAwaiter {
    std::shared_ptr<Waiter> waiter;
    bool await_ready() const noexcept { return waiter->granted; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { waiter->handle = handle; }
    void await_resume() const noexcept {}
};

Semaphore::Semaphore(int maxCount)
    : _maxCount(maxCount)
{
}

QCoro::Task<void> Semaphore::acquire()
{
    if (_count + 1 > _maxCount) {
        auto waiter = std::make_shared<Waiter>();
        _queue.push_back(waiter);
        WaiterAwaiter turn{waiter};
        co_await turn;
        co_return;
    }
    ++_count;
}

void Semaphore::release()
{
    if (_count == 0) {
        throw StateError("Unable to release semaphore.");
    }
    --_count;
    if (_queue.empty()) {
        return;
    }
    // The permit passes straight to the oldest waiter.
    ++_count;
    auto waiter = _queue.front();
    _queue.pop_front();
    waiter->granted = true;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] {
        if (auto handle = std::exchange(waiter->handle, {})) {
            handle.resume();
        }
    }, Qt::QueuedConnection);
}

SemaphorePermit::~SemaphorePermit()
{
    try {
        _semaphore.release();
    } catch (const StateError &e) {
        qWarning().noquote() << "[quorvane] Capture:" << e.what();
    }
}

} // namespace qv

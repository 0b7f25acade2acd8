#pragma once

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <deque>
#include <memory>

namespace qv {

// Lets at most `maxCount` holders in at a time; waiters get in first come, first
// served, each on a later turn of the event loop.
class Semaphore {
public:
    explicit Semaphore(int maxCount);
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    // Completes at once while a permit is free; otherwise once released to this caller.
    QCoro::Task<void> acquire();
    // Hands the permit to the oldest waiter, if any. StateError when nothing is held.
    void release();

private:
    struct Waiter {
        bool granted = false;
        std::coroutine_handle<> handle;
    };
    struct WaiterAwaiter;

    int _maxCount;
    int _count = 0;
    std::deque<std::shared_ptr<Waiter>> _queue;
};

// Holds an acquired permit until it goes out of scope.
class SemaphorePermit {
public:
    explicit SemaphorePermit(Semaphore &semaphore) : _semaphore(semaphore) {}
    ~SemaphorePermit();
    SemaphorePermit(const SemaphorePermit &) = delete;
    SemaphorePermit &operator=(const SemaphorePermit &) = delete;

private:
    Semaphore &_semaphore;
};

} // namespace qv

#include "runtime/async/worker_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <coroutine>
#include <exception>
#include <thread>

namespace qv {

namespace {

struct WorkerAwaiter {
    std::function<void()> work;
    std::exception_ptr failure;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // The coroutine's thread is the application's: native calls run on its loop.
        const QPointer<QCoreApplication> home = QCoreApplication::instance();
        std::thread([this, handle, home] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            // A posted call, so the coroutine resumes on its own thread and never inside
            // this one; an application that is gone has nothing left to resume.
            if (home) {
                QMetaObject::invokeMethod(home, [handle] { handle.resume(); }, Qt::QueuedConnection);
            }
        }).detach();
    }
    void await_resume() const
    {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
};

} // namespace

QCoro::Task<void> onWorkerThread(std::function<void()> work)
{
    WorkerAwaiter awaiter{std::move(work), nullptr};
    co_await awaiter;
}

} // namespace qv

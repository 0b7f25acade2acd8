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
    std::thread thread;

    explicit WorkerAwaiter(std::function<void()> work) : work(std::move(work)) {}
    // Moved only before it is awaited (QCoro takes the awaiter by value).
    WorkerAwaiter(WorkerAwaiter &&) = default;
    WorkerAwaiter &operator=(WorkerAwaiter &&) = delete;
    // Never resumed (the application went first): the thread is left to end by itself.
    ~WorkerAwaiter()
    {
        if (thread.joinable()) {
            thread.detach();
        }
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // The coroutine's thread is the application's: native calls run on its loop.
        const QPointer<QCoreApplication> home = QCoreApplication::instance();
        thread = std::thread([this, handle, home] {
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
        });
    }
    void await_resume()
    {
        // The thread has nothing left but its end; once joined, what the libraries kept
        // for it (OpenSSL's error queue, for one) is freed, before an application that
        // quits next ends the process and the libraries' own clean-up with it.
        thread.join();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
};

} // namespace

QCoro::Task<void> onWorkerThread(std::function<void()> work)
{
    co_await WorkerAwaiter(std::move(work));
}

} // namespace qv

#include "runtime/async/worker_thread.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>

#include <atomic>
#include <stdexcept>

namespace qv {
namespace {

using namespace std::chrono_literals;

QCoro::Task<QThread *> workThenReport(std::function<void()> work)
{
    co_await onWorkerThread(std::move(work));
    co_return QThread::currentThread();
}

// The event loop turns while the work blocks, and the coroutine goes on on its own
// thread once the work has ended.
TEST(WorkerThread, TheLoopTurnsWhileTheWorkBlocksAndTheCallerResumesOnItsOwnThread)
{
    std::atomic<bool> release = false;
    std::atomic<QThread *> worker = nullptr;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // The work is let go only once the loop has shown it turns on.
        if (++ticks == 20) {
            release = true;
        }
    });
    timer.start();
    QThread *resumed = test::runTask(workThenReport([&] {
        worker = QThread::currentThread();
        while (!release) {
            QThread::usleep(200);
        }
    }));
    EXPECT_GE(ticks, 20);
    EXPECT_NE(worker.load(), QThread::currentThread());
    EXPECT_EQ(resumed, QThread::currentThread());
}

// What a library keeps for the worker thread (OpenSSL's error queue) is freed as the thread
// ends. The caller goes on only after that: an application that quits right after
// would otherwise end while the thread is still ending, and lose it. The value here is
// slow to free, so that a caller that does not wait for the thread gets there first.
struct SlowToFree {
    std::atomic<bool> *freed = nullptr;
    ~SlowToFree()
    {
        if (freed) {
            QThread::msleep(100);
            *freed = true;
        }
    }
};

TEST(WorkerThread, TheCallerGoesOnOnlyOnceTheThreadHasEndedAndFreedWhatItKept)
{
    std::atomic<bool> freed = false;
    test::runTask(onWorkerThread([&] {
        thread_local SlowToFree kept;
        kept.freed = &freed;
    }));
    EXPECT_TRUE(freed);
}

TEST(WorkerThread, AFailureOfTheWorkReachesTheCaller)
{
    EXPECT_THROW(test::runTask(onWorkerThread([] { throw std::runtime_error("The helper did not answer."); })),
                 std::runtime_error);
}

} // namespace
} // namespace qv

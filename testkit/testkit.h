#pragma once

#include "runtime/async/fake_clock.h"
#include "runtime/core/error_reporter.h"
#include "testkit/strict.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

using namespace std::chrono_literals;

// Runs `body` in a child process and waits for it to end; its wait status. Kill tables
// stop a writer there between its steps.
template <typename Body>
int inChild(Body body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// Runs the objects whose deleteLater() has been called: processEvents alone leaves
// those posted outside a running event loop (a test body) waiting forever.
inline void runDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// How long a wait may take before it counts as hung. Only a hang should reach it: on a
// loaded machine (a parallel ctest beside other builds) what normally takes milliseconds
// has been seen to take over 7 s, and a wait given up too early leaves work running
// into a test's freed objects.
inline constexpr std::chrono::milliseconds kWaitLimit = 20s;

// Pumps the event loop until `condition` holds; false when `limit` passes first.
// Sleeps in the event loop between checks: a short timer wakes it to look again
// when nothing else arrives.
inline bool pumpUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = kWaitLimit)
{
    QDeadlineTimer deadline(limit);
    QTimer wakeUp;
    wakeUp.setInterval(5ms);
    wakeUp.start();
    while (true) {
        runDeferredDeletes();
        if (condition()) {
            return true;
        }
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        runDeferredDeletes();
        if (condition()) {
            return true;
        }
        // Qt's glib dispatcher can leave an event posted from inside another posted
        // event's delivery waiting until something else wakes it: deliver those too.
        QCoreApplication::sendPostedEvents();
    }
}

// Pumps the events already queued (several turns) and runs deferred deletes,
// without waiting for new events.
inline void pumpPending(int turns = 5)
{
    for (int i = 0; i < turns; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        runDeferredDeletes();
    }
}

// Keeps every failure handed to it, for tests to read.
class RecordingReporter final : public ErrorReporter {
public:
    void captureHandledError(std::exception_ptr error, const QString &origin) override
    {
        errors.push_back(error);
        origins << origin;
        reports << origin + QStringLiteral(": ") + describeError(error);
    }

    // "<origin>: <message>" for each report, in order.
    QStringList reports;
    QStringList origins;
    std::vector<std::exception_ptr> errors;
};

class TaskTimeout : public std::runtime_error {
public:
    TaskTimeout() : std::runtime_error("The task did not finish in time.") {}
};

namespace detail {
// Holds a task's value; a void task has none.
template <typename T>
struct Outcome {
    std::optional<T> value;
    T take() { return std::move(*value); }
};
template <>
struct Outcome<void> {
    void take() {}
};

// Shared with the running task, which may outlive a runTask that timed out.
template <typename T>
struct Run {
    Outcome<T> outcome;
    std::exception_ptr error;
    bool done = false;

    T result()
    {
        if (error) {
            std::rethrow_exception(error);
        }
        return outcome.take();
    }
};

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<Run<T>> run)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            run->outcome.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        run->error = std::current_exception();
    }
    run->done = true;
}
} // namespace detail

// Runs a task to completion on the event loop; rethrows its failure; TaskTimeout after `limit`.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = kWaitLimit)
{
    auto run = std::make_shared<detail::Run<T>>();
    auto runner = detail::capture(std::move(task), run);
    if (!pumpUntil([&] { return run->done; }, limit)) {
        throw TaskTimeout();
    }
    return run->result();
}

// Runs a task that waits on `clock`: pumps the events queued so far, then moves the
// fake time on by `step`, until the task is done. Rethrows its failure; TaskTimeout
// once `limit` of fake time has passed without the task finishing.
template <typename T>
T runTask(QCoro::Task<T> task, FakeClock &clock, Clock::Duration step = 10ms, Clock::Duration limit = 10min)
{
    if (step <= Clock::Duration::zero()) {
        throw std::invalid_argument("runTask needs a positive step of fake time.");
    }
    auto run = std::make_shared<detail::Run<T>>();
    auto runner = detail::capture(std::move(task), run);
    Clock::Duration passed{};
    while (true) {
        pumpPending();
        if (run->done) {
            return run->result();
        }
        if (passed >= limit) {
            throw TaskTimeout();
        }
        clock.advance(step);
        passed += step;
    }
}

} // namespace qv::test

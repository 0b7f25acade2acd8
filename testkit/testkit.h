#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace qv::test {

using namespace std::chrono_literals;

// Pumps the event loop until `condition` holds; false when `limit` passes first.
inline bool pumpUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = 5s)
{
    QDeadlineTimer deadline(limit);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// Pumps the events already queued (several turns), without waiting for new ones.
inline void pumpPending(int turns = 5)
{
    for (int i = 0; i < turns; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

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
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = 5s)
{
    auto run = std::make_shared<detail::Run<T>>();
    auto runner = detail::capture(std::move(task), run);
    if (!pumpUntil([&] { return run->done; }, limit)) {
        throw TaskTimeout();
    }
    if (run->error) {
        std::rethrow_exception(run->error);
    }
    return run->outcome.take();
}

} // namespace qv::test

#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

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
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T> &value, std::exception_ptr &error, bool &done)
{
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

inline QCoro::Task<void> capture(QCoro::Task<void> task, std::exception_ptr &error, bool &done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}
} // namespace detail

// Runs a task to completion on the event loop; rethrows its failure; TaskTimeout after `limit`.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = 5s)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto runner = detail::capture(std::move(task), value, error, done);
    if (!pumpUntil([&] { return done; }, limit)) {
        throw TaskTimeout();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*value);
}

inline void runTask(QCoro::Task<void> task, std::chrono::milliseconds limit = 5s)
{
    std::exception_ptr error;
    bool done = false;
    auto runner = detail::capture(std::move(task), error, done);
    if (!pumpUntil([&] { return done; }, limit)) {
        throw TaskTimeout();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace qv::test

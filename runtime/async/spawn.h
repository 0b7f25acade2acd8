#pragma once

#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <exception>
#include <memory>
#include <utility>

namespace qv {

namespace detail {

// Hands a failure to the reporter; a reporter that is gone or fails is only logged.
void reportSpawnFailure(const std::weak_ptr<ErrorReporter> &reporter, std::exception_ptr error,
                        const QString &origin) noexcept;

template <typename T>
QCoro::Task<void> runReported(QCoro::Task<T> task, std::weak_ptr<ErrorReporter> reporter, QString origin)
{
    try {
        co_await std::move(task);
    } catch (...) {
        reportSpawnFailure(reporter, std::current_exception(), origin);
    }
}

} // namespace detail

// Starts a task that nobody awaits: it runs on by itself, its value is dropped and its
// failure goes to `reporter` under `origin`. The task holds the reporter weakly: a task
// that fails after its window (and so its reporter) is gone only logs the failure.
template <typename T>
void spawn(QCoro::Task<T> task, std::weak_ptr<ErrorReporter> reporter, QString origin)
{
    // Dropping the wrapper's handle detaches it; the coroutine frees itself when done.
    detail::runReported(std::move(task), std::move(reporter), std::move(origin));
}

} // namespace qv

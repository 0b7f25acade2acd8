#pragma once

#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <exception>
#include <utility>

namespace qv {

namespace detail {

// Hands a failure to the reporter; a failing reporter is only logged.
void reportSpawnFailure(ErrorReporter &reporter, std::exception_ptr error, const QString &origin) noexcept;

template <typename T>
QCoro::Task<void> runReported(QCoro::Task<T> task, ErrorReporter &reporter, QString origin)
{
    try {
        co_await std::move(task);
    } catch (...) {
        reportSpawnFailure(reporter, std::current_exception(), origin);
    }
}

} // namespace detail

// Starts a task that nobody awaits: it runs on by itself, its value is dropped
// and its failure goes to `reporter` under `origin`. The reporter must outlive the task.
template <typename T>
void spawn(QCoro::Task<T> task, ErrorReporter &reporter, QString origin)
{
    // Dropping the wrapper's handle detaches it; the coroutine frees itself when done.
    detail::runReported(std::move(task), reporter, std::move(origin));
}

} // namespace qv

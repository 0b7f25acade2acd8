#pragma once

#include "packages/common/utils/completer.h"
#include "runtime/async/clock.h"
#include "runtime/core/error.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <string>
#include <type_traits>

namespace qv {

// A task that did not finish within its time limit.
class TimeLimitExceeded : public Error {
public:
    explicit TimeLimitExceeded(Clock::Duration limit)
        : Error("The operation did not finish within " + describe(limit) + "."), _limit(limit)
    {
    }

    Clock::Duration limit() const { return _limit; }

private:
    static std::string describe(Clock::Duration limit)
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    }

    Clock::Duration _limit;
};

namespace detail {

template <typename T>
QCoro::Task<void> settleFrom(QCoro::Task<T> task, Completer<T> outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            if (!outcome.isCompleted()) {
                outcome.complete();
            }
        } else {
            T value = co_await std::move(task);
            if (!outcome.isCompleted()) {
                outcome.complete(std::move(value));
            }
        }
    } catch (...) {
        if (!outcome.isCompleted()) {
            outcome.completeError(std::current_exception());
        }
    }
}

} // namespace detail

// The outcome of `task`, or TimeLimitExceeded once `limit` has passed on `clock`.
// Tasks cannot be cancelled: one that finishes late runs to its end and its outcome
// is dropped. `clock` is only used before the first suspension.
template <typename T>
QCoro::Task<T> withTimeLimit(QCoro::Task<T> task, Clock &clock, Clock::Duration limit)
{
    Completer<T> outcome;
    // Runs on by itself; dropping its handle detaches it.
    detail::settleFrom(std::move(task), outcome);
    Timer deadline;
    if (!outcome.isCompleted()) {
        deadline = clock.oneShot(limit, [outcome, limit]() mutable {
            if (!outcome.isCompleted()) {
                outcome.completeError(std::make_exception_ptr(TimeLimitExceeded(limit)));
            }
        });
    }
    if constexpr (std::is_void_v<T>) {
        co_await outcome.future();
    } else {
        T value = co_await outcome.future();
        co_return value;
    }
}

} // namespace qv

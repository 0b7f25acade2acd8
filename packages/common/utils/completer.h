#pragma once

#include "runtime/async/state_error.h"

#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

namespace detail {

template <typename T>
struct CompleterState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Stored> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiting;

    void settle()
    {
        done = true;
        // Resumed from a posted call, never inside whoever completed (often a signal
        // handler of an object the resumed coroutine may free).
        for (auto handle : std::exchange(waiting, {})) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); },
                                      Qt::QueuedConnection);
        }
    }
};

// Named before co_await: g++ 12 double-destroys braced awaiter temporaries.
template <typename T>
struct CompleterAwaiter {
    explicit CompleterAwaiter(std::shared_ptr<CompleterState<T>> s) : state(std::move(s)) {}
    std::shared_ptr<CompleterState<T>> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiting.push_back(handle); }
    void await_resume() const noexcept {}
};

} // namespace detail

// A value (or failure) that arrives later, from a callback, and any number of tasks
// that wait for it. Copies share one outcome. Completing twice is a StateError;
// racing completions check isCompleted() first.
template <typename T>
class Completer {
public:
    Completer() : _state(std::make_shared<detail::CompleterState<T>>()) {}

    bool isCompleted() const { return _state->done; }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    void complete(U value)
    {
        checkOpen();
        _state->value.emplace(std::move(value));
        _state->settle();
    }

    template <typename U = T>
        requires std::is_void_v<U>
    void complete()
    {
        checkOpen();
        _state->value.emplace();
        _state->settle();
    }

    void completeError(std::exception_ptr error)
    {
        checkOpen();
        _state->error = std::move(error);
        _state->settle();
    }

    // The outcome: the value, or the failure rethrown. A waiting task resumes on a
    // later turn of the event loop.
    QCoro::Task<T> future() const
    {
        std::shared_ptr<detail::CompleterState<T>> state = _state;
        if (!state->done) {
            detail::CompleterAwaiter<T> arrival(state);
            co_await arrival;
        }
        if (state->error) {
            std::rethrow_exception(state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            T value = *state->value;
            co_return value;
        }
    }

private:
    void checkOpen() const
    {
        if (_state->done) {
            throw StateError("The completer was completed already.");
        }
    }

    std::shared_ptr<detail::CompleterState<T>> _state;
};

} // namespace qv

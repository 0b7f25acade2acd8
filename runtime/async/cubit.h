#pragma once

#include "runtime/async/state_error.h"
#include "runtime/async/stream.h"

#include <QString>
#include <QtCore/qobjectdefs.h>

#include <qcoro/qcorotask.h>

#include <concepts>
#include <exception>
#include <typeinfo>
#include <utility>

// State holders call emit(state); the build defines QT_NO_EMIT so Qt's empty `emit`
// keyword macro cannot turn that call into a no-op.
#ifdef emit
#error "Build with QT_NO_EMIT: state holders call emit(state)."
#endif

namespace qv {

// Per-instance observer of all state holders (crash reporting in the app).
class CubitObserver {
public:
    virtual ~CubitObserver() = default;

    // A state holder reported a failure; `typeName` is the holder's class name.
    virtual void onError(const QString &typeName, std::exception_ptr error) = 0;
};

namespace detail {
// Class name without namespaces, e.g. "TextSnippetsCubit".
QString unqualifiedTypeName(const std::type_info &type);
} // namespace detail

// Holds the current state of one screen or feature and publishes every change.
template <typename State>
class Cubit {
public:
    explicit Cubit(State initialState, CubitObserver *observer = nullptr)
        : _state(std::move(initialState)), _observer(observer),
          _states(StreamController<State>::broadcast(Delivery::Sync))
    {
    }
    virtual ~Cubit() = default;
    Cubit(const Cubit &) = delete;
    Cubit &operator=(const Cubit &) = delete;

    const State &state() const { return _state; }

    // Every later state, delivered synchronously inside emit(); done after close().
    Stream<State> stream() const { return _states.stream(); }

    bool isClosed() const { return _states.isClosed(); }

    // Ends the stream; emitting afterwards is an error. Closing twice does nothing.
    virtual QCoro::Task<void> close()
    {
        _states.close();
        co_return;
    }

protected:
    // Replaces the state and publishes it, unless it equals the current one.
    // After close() this reports and throws StateError.
    void emit(State state)
    {
        if (isClosed()) {
            auto error = std::make_exception_ptr(StateError("Cannot emit new states after calling close."));
            addError(error);
            std::rethrow_exception(error);
        }
        if constexpr (std::equality_comparable<State>) {
            if (state == _state) {
                return;
            }
        }
        _state = std::move(state);
        _states.add(_state);
    }

    // Reports a failure of this holder to the observer, tagged with its type.
    void addError(std::exception_ptr error)
    {
        if (_observer) {
            _observer->onError(typeName(), error);
        }
    }

    QString typeName() const { return detail::unqualifiedTypeName(typeid(*this)); }

private:
    State _state;
    CubitObserver *_observer;
    StreamController<State> _states;
};

} // namespace qv

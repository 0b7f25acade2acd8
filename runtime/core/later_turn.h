#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>

namespace qv {

// `co_await laterTurn()` resumes the coroutine from the event loop on a later turn.
// Resuming from a posted call (not from a timer's signal) matters: a coroutine that
// finishes right after resuming may free whatever emitted the signal.
struct LaterTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

inline LaterTurn laterTurn() { return {}; }

} // namespace qv

#pragma once

#include <qcoro/qcorotask.h>

#include <functional>

namespace qv {

// `co_await onWorkerThread(work)` runs `work` on a thread of its own and resumes the
// awaiting coroutine from its event loop on a later turn once the work has ended; a
// failure of the work is rethrown there. Only for blocking work the native side cannot do
// otherwise (a helper process's exchange, waiting for polkit's answer): the event loop
// goes on meanwhile. `work` must not touch objects of the awaiting thread. An application
// that quits while the work runs does not wait for it; once the work has ended, the
// coroutine goes on only after the thread has ended too, what it kept freed.
QCoro::Task<void> onWorkerThread(std::function<void()> work);

} // namespace qv

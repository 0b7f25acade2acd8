#pragma once

#include "runtime/async/stream.h"

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qv {

// Runs asynchronous steps one at a time, in the order they were queued. A step starts
// only when every step queued before it has finished, whether it succeeded or failed.
class SerialQueue {
public:
    using Step = std::function<QCoro::Task<void>()>;

    // Queues `step`; the task completes when the step has finished and rethrows its failure.
    QCoro::Task<void> enqueue(Step step)
    {
        std::shared_ptr<Done> previous = std::exchange(_tail, std::make_shared<Done>());
        return run(std::move(previous), _tail, std::move(step));
    }

    // Whether some queued step has not finished yet.
    bool busy() const { return !_tail->settled; }

private:
    struct Done {
        bool settled = false;
        std::vector<std::coroutine_handle<>> waiting;

        void settle()
        {
            settled = true;
            for (std::coroutine_handle<> handle : std::exchange(waiting, {})) {
                // A later turn keeps a long queue from growing the stack.
                detail::postLater([handle] { handle.resume(); });
            }
        }
    };

    struct DoneAwaiter {
        explicit DoneAwaiter(std::shared_ptr<Done> d) : done(std::move(d)) {}
        std::shared_ptr<Done> done;
        bool await_ready() const noexcept { return done->settled; }
        void await_suspend(std::coroutine_handle<> handle) { done->waiting.push_back(handle); }
        void await_resume() const noexcept {}
    };

    static QCoro::Task<void> run(std::shared_ptr<Done> previous, std::shared_ptr<Done> mine, Step step)
    {
        DoneAwaiter before(std::move(previous));
        co_await before;
        std::exception_ptr failure;
        try {
            QCoro::Task<void> running = step();
            co_await running;
        } catch (...) {
            failure = std::current_exception();
        }
        mine->settle();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    std::shared_ptr<Done> _tail = [] {
        auto done = std::make_shared<Done>();
        done->settled = true;
        return done;
    }();
};

} // namespace qv

#include "runtime/async/clock.h"

#include "runtime/core/error_reporter.h"

#include <QObject>
#include <QTimer>

#include <climits>
#include <coroutine>

namespace qv {

namespace {

// Constructed and named before co_await (rule 4 in runtime/core/lifetimes.h).
struct DelayAwaiter {
    DelayAwaiter(Clock &c, Clock::Duration d) : clock(c), duration(d) {}
    Clock &clock;
    Clock::Duration duration;
    std::shared_ptr<Timer> timer = std::make_shared<Timer>(); // shared: the awaiter may be copied

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        *timer = clock.oneShot(duration, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

// QTimer counts whole milliseconds in an int: round up so a timer never fires early.
int toTimerInterval(Clock::Duration duration)
{
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    if (milliseconds <= 0) {
        return 0;
    }
    return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

class QtTimerHandle final : public detail::TimerHandle {
public:
    QtTimerHandle(Clock::Duration interval, bool repeating, std::function<void()> callback)
        : _state(std::make_shared<State>()), _timer(new QTimer)
    {
        _state->callback = std::move(callback);
        _state->repeating = repeating;
        _timer->setTimerType(Qt::PreciseTimer);
        _timer->setSingleShot(!repeating);
        _timer->setInterval(toTimerInterval(interval));
        // The slot holds only the shared state, so it stays valid if the handle
        // goes away inside the callback.
        QObject::connect(_timer, &QTimer::timeout, [state = _state] {
            if (!state->active) {
                return;
            }
            if (!state->repeating) {
                state->active = false;
            }
            auto callback = state->callback;
            ++state->firing;
            try {
                callback();
            } catch (...) {
                // Nothing above a Qt timer slot can take the exception.
                qCritical("Timer callback failed: %s", qUtf8Printable(describeError(std::current_exception())));
            }
            --state->firing;
        });
        _timer->start();
    }

    ~QtTimerHandle() override { cancel(); }

    void cancel() override
    {
        _state->active = false;
        if (!_timer) {
            return;
        }
        _timer->stop();
        QObject::disconnect(_timer, nullptr, nullptr, nullptr);
        // Deleting a QTimer inside its own timeout emission is left to the event loop.
        if (_state->firing > 0) {
            _timer->deleteLater();
        } else {
            delete _timer;
        }
        _timer = nullptr;
    }

    bool isActive() const override { return _state->active; }

private:
    struct State {
        std::function<void()> callback;
        bool repeating = false;
        bool active = true;
        int firing = 0;
    };
    std::shared_ptr<State> _state;
    QTimer *_timer;
};

} // namespace

QCoro::Task<void> Clock::delay(Duration duration)
{
    DelayAwaiter expiry(*this, duration);
    co_await expiry;
}

void Clock::checkPeriod(Duration period)
{
    if (period <= Duration::zero()) {
        throw ClockError("A periodic timer needs a positive period.");
    }
}

Clock::TimePoint SystemClock::now() const
{
    return std::chrono::system_clock::now();
}

Timer SystemClock::oneShot(Duration delay, std::function<void()> callback)
{
    return Timer(std::make_shared<QtTimerHandle>(delay, false, std::move(callback)));
}

Timer SystemClock::periodic(Duration period, std::function<void()> callback)
{
    checkPeriod(period);
    return Timer(std::make_shared<QtTimerHandle>(period, true, std::move(callback)));
}

} // namespace qv

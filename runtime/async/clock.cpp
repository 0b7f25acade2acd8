#include "runtime/async/clock.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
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
int toTimerInterval(std::chrono::steady_clock::duration span, std::chrono::milliseconds longest)
{
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(span);
    if (milliseconds <= std::chrono::milliseconds::zero()) {
        return 0;
    }
    return static_cast<int>(std::min(milliseconds, longest).count());
}

const QString timerOrigin = QStringLiteral("Timer");

// `from + span` without overflowing: a timer of any length simply never comes due.
std::chrono::steady_clock::time_point later(std::chrono::steady_clock::time_point from,
                                            std::chrono::steady_clock::duration span)
{
    return span > std::chrono::steady_clock::time_point::max() - from ? std::chrono::steady_clock::time_point::max()
                                                                       : from + span;
}

class QtTimerHandle final : public detail::TimerHandle {
public:
    QtTimerHandle(Clock::Duration interval, bool repeating, std::function<void()> callback,
                  std::weak_ptr<ErrorReporter> errors, std::chrono::milliseconds longestStep)
        : _state(std::make_shared<State>()), _timer(new QTimer)
    {
        _state->callback = std::move(callback);
        _state->errors = std::move(errors);
        _state->repeating = repeating;
        _state->interval = std::max(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval),
                                    std::chrono::steady_clock::duration::zero());
        _state->longestStep = std::max(longestStep, std::chrono::milliseconds(1));
        _state->due = later(std::chrono::steady_clock::now(), _state->interval);
        _timer->setTimerType(Qt::PreciseTimer);
        // A span one timer can wait runs on one (repeating) QTimer; a longer one waits
        // in steps, each timeout checking whether the span has really passed.
        _state->chained = _state->interval > _state->longestStep;
        _timer->setSingleShot(!repeating || _state->chained);
        _timer->setInterval(toTimerInterval(_state->interval, _state->longestStep));
        // The slot holds only the shared state and its own timer, so it stays valid if
        // the handle goes away inside the callback.
        QObject::connect(_timer, &QTimer::timeout, [state = _state, timer = _timer] { onTimeout(*state, *timer); });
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
        std::weak_ptr<ErrorReporter> errors;
        std::chrono::steady_clock::duration interval{};
        std::chrono::milliseconds longestStep{};
        std::chrono::steady_clock::time_point due;
        bool repeating = false;
        bool chained = false;
        bool active = true;
        int firing = 0;
    };

    static void onTimeout(State &state, QTimer &timer)
    {
        if (!state.active) {
            return;
        }
        if (state.chained) {
            const auto remaining = state.due - std::chrono::steady_clock::now();
            if (remaining > std::chrono::steady_clock::duration::zero()) {
                timer.start(toTimerInterval(remaining, state.longestStep));
                return;
            }
            if (state.repeating) {
                state.due = later(state.due, state.interval);
                timer.start(toTimerInterval(state.due - std::chrono::steady_clock::now(), state.longestStep));
            }
        }
        if (!state.repeating) {
            state.active = false;
        }
        auto callback = state.callback;
        ++state.firing;
        try {
            callback();
        } catch (...) {
            // Nothing above a Qt timer slot can take the exception.
            reportHandledError(state.errors, std::current_exception(), timerOrigin);
        }
        --state.firing;
    }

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

SystemClock::SystemClock(std::weak_ptr<ErrorReporter> errors, std::chrono::milliseconds longestTimerStep)
    : _longestTimerStep(std::min(longestTimerStep, longestQtTimer))
{
    setErrorReporter(std::move(errors));
}

Clock::TimePoint SystemClock::now() const
{
    return std::chrono::system_clock::now();
}

Timer SystemClock::oneShot(Duration delay, std::function<void()> callback)
{
    return Timer(std::make_shared<QtTimerHandle>(delay, false, std::move(callback), errorReporter(), _longestTimerStep));
}

Timer SystemClock::periodic(Duration period, std::function<void()> callback)
{
    checkPeriod(period);
    return Timer(std::make_shared<QtTimerHandle>(period, true, std::move(callback), errorReporter(), _longestTimerStep));
}

} // namespace qv

#include "runtime/async/fake_clock.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv {

namespace {

struct FakeTimer final : detail::TimerHandle {
    std::uint64_t sequence = 0;
    Clock::Duration due{};
    Clock::Duration period{}; // zero for one-shot timers
    std::function<void()> callback;
    bool active = true;

    void cancel() override
    {
        active = false;
        callback = nullptr; // advance() calls a copy, so this is safe mid-callback
    }
    bool isActive() const override { return active; }
};

} // namespace

struct FakeClock::Core {
    TimePoint wall;
    Duration elapsed{}; // timers run on this, so setNow() never fires or skips them
    std::uint64_t nextSequence = 0;
    std::vector<std::shared_ptr<FakeTimer>> timers;
    bool advancing = false;

    Timer add(Duration delay, Duration period, std::function<void()> callback)
    {
        auto timer = std::make_shared<FakeTimer>();
        timer->sequence = nextSequence++;
        timer->due = elapsed + std::max(delay, Duration::zero());
        timer->period = period;
        timer->callback = std::move(callback);
        timers.push_back(timer);
        return Timer(timer);
    }

    void prune()
    {
        std::erase_if(timers, [](const auto &timer) { return !timer->active; });
    }

    std::shared_ptr<FakeTimer> nextDueBy(Duration limit)
    {
        prune();
        std::shared_ptr<FakeTimer> next;
        for (const auto &timer : timers) {
            if (timer->due > limit) {
                continue;
            }
            if (!next || timer->due < next->due || (timer->due == next->due && timer->sequence < next->sequence)) {
                next = timer;
            }
        }
        return next;
    }
};

FakeClock::FakeClock(TimePoint start) : _core(std::make_shared<Core>())
{
    _core->wall = start;
}

FakeClock::FakeClock(std::weak_ptr<ErrorReporter> errors, TimePoint start) : FakeClock(start)
{
    setErrorReporter(std::move(errors));
}

FakeClock::~FakeClock()
{
    // Handles may outlive the clock; their timers must not fire from anywhere else.
    for (const auto &timer : _core->timers) {
        timer->cancel();
    }
}

Clock::TimePoint FakeClock::defaultStart()
{
    using namespace std::chrono;
    return sys_days{year{2024} / January / 1};
}

Clock::TimePoint FakeClock::now() const
{
    return _core->wall;
}

Timer FakeClock::oneShot(Duration delay, std::function<void()> callback)
{
    return _core->add(delay, Duration::zero(), std::move(callback));
}

Timer FakeClock::periodic(Duration period, std::function<void()> callback)
{
    checkPeriod(period);
    return _core->add(period, period, std::move(callback));
}

void FakeClock::advance(Duration duration)
{
    if (duration < Duration::zero()) {
        throw ClockError("The fake clock cannot go back in time.");
    }
    if (_core->advancing) {
        throw ClockError("The fake clock cannot advance from inside a timer callback.");
    }
    // Copies: a callback may destroy this clock.
    auto core = _core;
    const bool reportsErrors = hasErrorReporter();
    const std::weak_ptr<ErrorReporter> errors = errorReporter();
    core->advancing = true;
    struct Reset {
        Core &core;
        ~Reset() { core.advancing = false; }
    } reset{*core};

    const Duration target = core->elapsed + duration;
    while (auto timer = core->nextDueBy(target)) {
        core->wall += timer->due - core->elapsed;
        core->elapsed = timer->due;
        std::function<void()> callback;
        if (timer->period > Duration::zero()) {
            timer->due += timer->period;
            callback = timer->callback;
        } else {
            timer->active = false;
            callback = std::move(timer->callback);
        }
        if (!callback) {
            continue;
        }
        if (!reportsErrors) {
            callback();
            continue;
        }
        try {
            callback();
        } catch (...) {
            reportHandledError(errors, std::current_exception(), QStringLiteral("Timer"));
        }
    }
    core->wall += target - core->elapsed;
    core->elapsed = target;
}

void FakeClock::setNow(TimePoint time)
{
    _core->wall = time;
}

std::size_t FakeClock::pendingTimers() const
{
    _core->prune();
    return _core->timers.size();
}

} // namespace qv

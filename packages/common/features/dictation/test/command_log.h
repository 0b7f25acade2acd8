#pragma once

#include "packages/common/features/dictation/dictation_shortcut_command.h"
#include "runtime/async/clock.h"

#include <chrono>
#include <ostream>
#include <vector>

namespace qv {

inline void PrintTo(DictationShortcutCommand command, std::ostream *out)
{
    constexpr const char *names[] = {"start", "stop", "lock", "discard"};
    *out << names[static_cast<int>(command)];
}

namespace test {

// A command and when it was issued, in milliseconds since the gesture began.
struct TimedCommand {
    long long at;
    DictationShortcutCommand command;
    friend bool operator==(const TimedCommand &, const TimedCommand &) = default;
};

inline void PrintTo(const TimedCommand &timed, std::ostream *out)
{
    PrintTo(timed.command, out);
    *out << "@" << timed.at;
}

// Records commands against a clock's time.
class CommandLog {
public:
    explicit CommandLog(const Clock &clock) : _clock(clock), _start(clock.now()) {}

    void record(DictationShortcutCommand command)
    {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(_clock.now() - _start);
        commands.push_back({elapsed.count(), command});
    }

    long long elapsedMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(_clock.now() - _start).count();
    }

    std::vector<TimedCommand> commands;

private:
    const Clock &_clock;
    Clock::TimePoint _start;
};

} // namespace test
} // namespace qv

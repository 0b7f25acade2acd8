#include "packages/common/features/dictation/dictation_key_binding.h"
#include "packages/common/features/dictation/test/command_log.h"
#include "runtime/async/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qv {
namespace {

using test::CommandLog;
using test::TimedCommand;
using Cmd = DictationShortcutCommand;

// P/R: the native side reports the combination pressed/released; C: another key spoilt
// it; X: the combination changed (reset); L/U: the indicator locks/unlocks.
enum class Action { P, R, C, X, L, U };

struct Step {
    long long at;
    Action action;
};

struct GestureCase {
    const char *gesture;
    std::vector<Step> steps;
    std::vector<TimedCommand> commands;
};

std::vector<TimedCommand> play(const std::vector<Step> &steps)
{
    FakeClock clock;
    CommandLog log(clock);
    DictationKeyBinding binding(clock, {
                                           .onStart = [&] { log.record(Cmd::start); },
                                           .onStop = [&] { log.record(Cmd::stop); },
                                           .onLock = [&] { log.record(Cmd::lock); },
                                           .onDiscard = [&] { log.record(Cmd::discard); },
                                       });
    for (const Step &step : steps) {
        clock.advance(std::chrono::milliseconds(step.at - log.elapsedMs()));
        switch (step.action) {
        case Action::P:
            binding.handle(true);
            break;
        case Action::R:
            binding.handle(false);
            break;
        case Action::C:
            binding.cancel();
            break;
        case Action::X:
            binding.reset();
            break;
        case Action::L:
            binding.lock();
            break;
        case Action::U:
            binding.unlock();
            break;
        }
    }
    // Long enough for every pending window to run out.
    clock.advance(std::chrono::seconds(5));
    return log.commands;
}

using enum Action;

const GestureCase kGestures[] = {
    {"hold of exactly 250 ms", {{0, P}, {250, R}}, {{0, Cmd::start}, {250, Cmd::stop}}},
    {"hold of 3 s", {{0, P}, {3000, R}}, {{0, Cmd::start}, {3000, Cmd::stop}}},
    {"tap of 249 ms, no second press", {{0, P}, {249, R}}, {{0, Cmd::start}, {649, Cmd::discard}}},
    {"tap, second press 399 ms after the release locks; its long release is ignored",
     {{0, P}, {100, R}, {499, P}, {3000, R}},
     {{0, Cmd::start}, {499, Cmd::lock}}},
    {"tap, second press 401 ms after the release starts anew",
     {{0, P}, {100, R}, {501, P}, {900, R}},
     {{0, Cmd::start}, {500, Cmd::discard}, {501, Cmd::start}, {900, Cmd::stop}}},
    {"locked: a double press stops, its release is ignored",
     {{0, P}, {100, R}, {300, P}, {350, R}, {2000, P}, {2100, R}, {2300, P}, {4000, R}},
     {{0, Cmd::start}, {300, Cmd::lock}, {2300, Cmd::stop}}},
    {"locked: a single tap does nothing",
     {{0, P}, {100, R}, {300, P}, {350, R}, {2000, P}, {2100, R}},
     {{0, Cmd::start}, {300, Cmd::lock}}},
    {"locked: a hold does nothing",
     {{0, P}, {100, R}, {300, P}, {350, R}, {2000, P}, {6000, R}},
     {{0, Cmd::start}, {300, Cmd::lock}}},
    {"repeated pressed and released act once",
     {{0, P}, {50, P}, {300, R}, {310, R}},
     {{0, Cmd::start}, {300, Cmd::stop}}},
    {"cancelled while held 250 ms or more; a late release is a repeat",
     {{0, P}, {300, C}, {400, R}},
     {{0, Cmd::start}, {300, Cmd::stop}}},
    {"cancelled within 250 ms of the press", {{0, P}, {100, C}}, {{0, Cmd::start}, {100, Cmd::discard}}},
    {"cancelled in the window after a tap", {{0, P}, {100, R}, {300, C}}, {{0, Cmd::start}, {300, Cmd::discard}}},
    {"cancelled while locked: nothing, and the pending window is gone",
     {{0, P}, {100, R}, {300, P}, {350, R}, {1000, P}, {1050, R}, {1100, C}, {1200, P}, {1250, R}},
     {{0, Cmd::start}, {300, Cmd::lock}}},
    {"combination changed while locked: stop, and the lock is off",
     {{0, P}, {100, R}, {300, P}, {350, R}, {1000, X}, {2000, P}, {2500, R}},
     {{0, Cmd::start}, {300, Cmd::lock}, {1000, Cmd::stop}, {2000, Cmd::start}, {2500, Cmd::stop}}},
    {"combination changed during a hold", {{0, P}, {500, X}}, {{0, Cmd::start}, {500, Cmd::stop}}},
    {"combination changed during a short press", {{0, P}, {100, X}}, {{0, Cmd::start}, {100, Cmd::discard}}},
    {"locked by the indicator: a double press stops",
     {{0, L}, {1000, P}, {1100, R}, {1300, P}, {1400, R}},
     {{1300, Cmd::stop}}},
    {"locked by the indicator: a single tap does nothing", {{0, L}, {1000, P}, {1100, R}}, {}},
    {"unlocked by the orchestrator: no command, the next hold dictates",
     {{0, P}, {100, R}, {300, P}, {350, R}, {1000, U}, {2000, P}, {2500, R}},
     {{0, Cmd::start}, {300, Cmd::lock}, {2000, Cmd::start}, {2500, Cmd::stop}}},
    {"nothing to stop or discard when idle", {{0, C}, {100, X}, {200, R}}, {}},
};

TEST(DictationKeyBinding, GestureTable)
{
    for (const GestureCase &c : kGestures) {
        EXPECT_EQ(play(c.steps), c.commands) << c.gesture;
    }
}

TEST(DictationKeyBinding, NoTimerOutlivesTheBinding)
{
    FakeClock clock;
    int discards = 0;
    {
        DictationKeyBinding binding(clock, {.onStart = {}, .onStop = {}, .onLock = {}, .onDiscard = [&] { ++discards; }});
        binding.handle(true);
        binding.handle(false);
        EXPECT_EQ(clock.pendingTimers(), 1u);
    }
    EXPECT_EQ(clock.pendingTimers(), 0u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(discards, 0);
}

} // namespace
} // namespace qv

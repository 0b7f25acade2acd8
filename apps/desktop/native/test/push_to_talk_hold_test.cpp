#include "apps/desktop/native/push_to_talk_hold.h"
#include "runtime/async/fake_clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using namespace qv;
using namespace std::chrono_literals;

// When a synthetic copy may go out, for the presses that end as taps, those held on and
// the double presses that lock.
TEST(PushToTalkHoldTest, ACopyWaitsForTheTapThresholdOrTheLockAndIsRefusedForATap)
{
    struct Case {
        const char *name;
        std::function<void(PushToTalkHold &, FakeClock &)> before; // what happened before the request
        std::function<void(PushToTalkHold &, FakeClock &)> after;  // what happens after it
        std::optional<bool> decided;
    };
    const Case cases[] = {
        {"no press at all", [](auto &, auto &) {}, [](auto &, auto &) {}, true},
        {"a press held to the threshold",
         [](PushToTalkHold &hold, FakeClock &) { hold.pressed(); },
         [](PushToTalkHold &, FakeClock &clock) { clock.advance(250ms); }, true},
        {"a press 249 ms along", [](PushToTalkHold &hold, FakeClock &) { hold.pressed(); },
         [](PushToTalkHold &, FakeClock &clock) { clock.advance(249ms); }, std::nullopt},
        {"a press that ends as a tap",
         [](PushToTalkHold &hold, FakeClock &) { hold.pressed(); },
         [](PushToTalkHold &hold, FakeClock &clock) {
             clock.advance(200ms);
             hold.released();
             clock.advance(400ms);
         },
         false},
        {"asked just after a tap's lock window",
         [](PushToTalkHold &hold, FakeClock &clock) {
             hold.pressed();
             clock.advance(100ms);
             hold.released();
             clock.advance(450ms);
         },
         [](auto &, auto &) {}, false},
        {"asked long after a tap",
         [](PushToTalkHold &hold, FakeClock &clock) {
             hold.pressed();
             clock.advance(100ms);
             hold.released();
             clock.advance(2s);
         },
         [](auto &, auto &) {}, true},
        // A double press locks the dictation its first press started: that press's copy
        // waits for the second press and goes out there.
        {"a tap whose lock window is still open",
         [](PushToTalkHold &hold, FakeClock &) { hold.pressed(); },
         [](PushToTalkHold &hold, FakeClock &clock) {
             clock.advance(100ms);
             hold.released();
             clock.advance(399ms);
         },
         std::nullopt},
        {"a tap locked by a second press",
         [](PushToTalkHold &hold, FakeClock &) { hold.pressed(); },
         [](PushToTalkHold &hold, FakeClock &clock) {
             clock.advance(100ms);
             hold.released();
             clock.advance(399ms);
             hold.pressed();
         },
         true},
        {"a tap whose second press came too late",
         [](PushToTalkHold &hold, FakeClock &) { hold.pressed(); },
         [](PushToTalkHold &hold, FakeClock &clock) {
             clock.advance(100ms);
             hold.released();
             clock.advance(400ms);
             hold.pressed();
         },
         false},
        {"asked in a tap's lock window, then locked",
         [](PushToTalkHold &hold, FakeClock &clock) {
             hold.pressed();
             clock.advance(100ms);
             hold.released();
             clock.advance(50ms);
         },
         [](PushToTalkHold &hold, FakeClock &clock) {
             clock.advance(100ms);
             hold.pressed();
         },
         true},
        {"asked during the locking press",
         [](PushToTalkHold &hold, FakeClock &clock) {
             hold.pressed();
             clock.advance(100ms);
             hold.released();
             clock.advance(100ms);
             hold.pressed();
         },
         [](auto &, auto &) {}, true},
        {"asked after a short locking press ended",
         [](PushToTalkHold &hold, FakeClock &clock) {
             hold.pressed();
             clock.advance(100ms);
             hold.released();
             clock.advance(100ms);
             hold.pressed();
             clock.advance(50ms);
             hold.released();
         },
         [](auto &, auto &) {}, true},
        {"a tap spoilt by another key",
         [](PushToTalkHold &hold, FakeClock &) { hold.pressed(); },
         [](PushToTalkHold &hold, FakeClock &clock) {
             clock.advance(100ms);
             hold.cancelled();
         },
         false},
        {"a tap's lock window ended by a spoilt combination",
         [](PushToTalkHold &hold, FakeClock &) { hold.pressed(); },
         [](PushToTalkHold &hold, FakeClock &clock) {
             clock.advance(100ms);
             hold.released();
             clock.advance(100ms);
             hold.cancelled();
         },
         false},
        {"a hold spoilt by another key",
         [](PushToTalkHold &hold, FakeClock &) { hold.pressed(); },
         [](PushToTalkHold &hold, FakeClock &clock) {
             clock.advance(300ms);
             hold.cancelled();
         },
         true},
        {"asked after a hold ended",
         [](PushToTalkHold &hold, FakeClock &clock) {
             hold.pressed();
             clock.advance(300ms);
             hold.released();
         },
         [](auto &, auto &) {}, true},
    };
    for (const Case &c : cases) {
        FakeClock clock;
        PushToTalkHold hold(clock);
        c.before(hold, clock);
        std::optional<bool> decided;
        int calls = 0;
        hold.afterTapThreshold([&](bool allowed) {
            decided = allowed;
            ++calls;
        });
        c.after(hold, clock);
        EXPECT_EQ(decided, c.decided) << c.name;
        clock.advance(1s);
        hold.released();
        EXPECT_LE(calls, 1) << c.name << ": decided more than once";
    }
}

// A synthetic keystroke decided on for a request goes out only while the user is still
// on the keys, or dictates hands-free after locking (or never pressed, nor since): once
// they have let go of a hold, or pressed again after a lock, the keys are theirs.
TEST(PushToTalkHoldTest, KeysMayGoForARequestOnlyUntilTheUserLetsGo)
{
    struct Case {
        const char *name;
        std::function<void(PushToTalkHold &, FakeClock &)> before;
        std::function<void(PushToTalkHold &, FakeClock &)> after;
        bool mayGo;
    };
    const auto hold = [](PushToTalkHold &h, FakeClock &clock) {
        h.pressed();
        clock.advance(300ms);
    };
    const auto letGo = [](PushToTalkHold &h, FakeClock &) { h.released(); };
    const auto tap = [](PushToTalkHold &h, FakeClock &clock) {
        h.pressed();
        clock.advance(100ms);
        h.released();
    };
    const Case cases[] = {
        {"no press then or since", [](auto &, auto &) {}, [](auto &, auto &) {}, true},
        {"asked during a hold still held", hold, [](auto &, auto &) {}, true},
        {"asked during a hold let go since", hold, letGo, false},
        {"asked during a hold spoilt since", hold, [](PushToTalkHold &h, FakeClock &) { h.cancelled(); }, false},
        {"no press then, one held since", [](auto &, auto &) {}, hold, true},
        {"no press then, one come and gone since", [](auto &, auto &) {},
         [&](PushToTalkHold &h, FakeClock &clock) {
             hold(h, clock);
             h.released();
         },
         false},
        {"asked during a tap that a second press holds locked", tap, [](PushToTalkHold &h, FakeClock &) { h.pressed(); },
         true},
        {"asked during a tap locked by a second press let go since", tap, tap, true},
        {"asked during a locked dictation's tap, pressed again since", tap,
         [&](PushToTalkHold &h, FakeClock &clock) {
             tap(h, clock);
             clock.advance(1s);
             tap(h, clock);
         },
         false},
    };
    for (const Case &c : cases) {
        FakeClock clock;
        PushToTalkHold h(clock);
        c.before(h, clock);
        const PushToTalkHold::Mark asked = h.mark();
        c.after(h, clock);
        EXPECT_EQ(h.keysMayGo(asked), c.mayGo) << c.name;
    }
}

} // namespace

#include "platform/portals/portal_shortcut_hold.h"
#include "runtime/async/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// What the portal can bind, and what it must be told it cannot: a modifier-only
// combination has no key for the desktop to grab.
TEST(PortalTrigger, TranslatesWhatThePortalCanBindAndRefusesTheRest)
{
    struct Row {
        QStringList combination;
        std::optional<QString> trigger;
    };
    const Row rows[] = {
        {{"Control", "Alt", "D"}, QStringLiteral("CTRL+ALT+D")},
        {{"Meta", "H"}, QStringLiteral("LOGO+H")},
        // Modifiers in the portal's order, whatever order the app lists them in.
        {{"Shift", "Meta", "Control", "K"}, QStringLiteral("CTRL+SHIFT+LOGO+K")},
        {{"control", "alt", "d"}, QStringLiteral("CTRL+ALT+D")},
        {{"Alt", " "}, QStringLiteral("ALT+space")},
        {{"F"}, QStringLiteral("F")},
        // The default push-to-talk combination: modifiers alone.
        {{"Control", "Meta"}, std::nullopt},
        {{"Fn"}, std::nullopt},
        {{"Fn", "Control", "A"}, std::nullopt},
        {{"Control", "A", "B"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(portalTrigger(row.combination), row.trigger) << row.combination.join(QLatin1Char(',')).toStdString();
    }
}

// Sequences of portal signals and clock steps, and the edges the hold makes of them.
TEST(PortalShortcutHold, MakesOnePressAndOneReleaseOfEachHold)
{
    enum Step { Activated, Deactivated, Lost, Wait40ms, Wait650ms, Wait2s };
    struct Row {
        const char *name;
        std::vector<Step> steps;
        std::vector<HoldEdge> edges;
    };
    using enum HoldEdge;
    const Row rows[] = {
        {"a short press", {Activated, Deactivated}, {Pressed, Released}},
        {"repeats while held are no new press",
         {Activated, Wait650ms, Activated, Wait40ms, Activated, Wait40ms, Activated, Deactivated},
         {Pressed, Released}},
        {"a hold without repeats lasts as long as the user holds", {Activated, Wait2s, Wait2s, Deactivated}, {Pressed, Released}},
        {"repeats that stop without a release end the hold",
         {Activated, Wait650ms, Activated, Wait40ms, Activated, Wait2s},
         {Pressed, Released}},
        {"a late release after a lost one changes nothing",
         {Activated, Wait650ms, Activated, Wait2s, Deactivated},
         {Pressed, Released}},
        {"a closed session ends the hold", {Activated, Lost, Deactivated}, {Pressed, Released}},
        {"a release without a press is nothing", {Deactivated, Lost}, {}},
        {"two holds", {Activated, Deactivated, Activated, Wait650ms, Activated, Deactivated}, {Pressed, Released, Pressed, Released}},
        {"a press after a lost release is a new press",
         {Activated, Wait650ms, Activated, Wait2s, Activated, Deactivated},
         {Pressed, Released, Pressed, Released}},
    };
    for (const Row &row : rows) {
        FakeClock clock;
        PortalShortcutHold hold(clock);
        std::vector<HoldEdge> edges;
        auto subscription = hold.edges().listen([&edges](const HoldEdge &edge) { edges.push_back(edge); });
        for (Step step : row.steps) {
            switch (step) {
            case Activated: hold.activated(); break;
            case Deactivated: hold.deactivated(); break;
            case Lost: hold.lost(); break;
            case Wait40ms: clock.advance(40ms); break;
            case Wait650ms: clock.advance(650ms); break;
            case Wait2s: clock.advance(2s); break;
            }
        }
        EXPECT_EQ(edges, row.edges) << row.name;
        EXPECT_FALSE(hold.isHeld()) << row.name;
    }
}

} // namespace
} // namespace qv::platform

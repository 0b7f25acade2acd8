// The settings gate in the app's own signed-in chain: below the per-session
// repositories, above the orchestrator, the sign-in spinner page while it waits.

#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/test/app_test_support.h"
#include "packages/common/features/dictation/dictation_shortcut_repository.h"
#include "packages/common/features/settings/settings_gate.h"
#include "packages/common/features/settings/settings_gate_cubit.h"
#include "packages/common/features/settings/user_settings_repository.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::apptest;
using namespace std::chrono_literals;

// Here the cloud client is never configured, so the settings cannot load: the gate must
// keep the app out, show the spinner page and try again every 3 s until the session ends.
TEST(SettingsGateInTheChain, KeepsTheAppOutWithTheSpinnerUntilTheSettingsLoad)
{
    TestApp app([](AppContext &c) { return defaultSignedInChain(c); });
    FakeIdentity::answer(app.identity->initializeCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::signedIn; }));

    auto *gate = app.find<SettingsGate>("SettingsGate");
    ASSERT_NE(gate, nullptr);
    ASSERT_NE(gate->current(), nullptr);
    EXPECT_EQ(gate->current()->objectName(), QStringLiteral("LoadingView")) << "the same page as the sign-in spinner";
    EXPECT_TRUE(gate->current()->isVisible());
    auto *repositories = app.find<ProviderScope>("SessionRepositoriesScope");
    ASSERT_NE(repositories, nullptr);
    EXPECT_TRUE(repositories->isCreated<UserSettingsRepository>()) << "the gate is the first to read it";
    EXPECT_FALSE(repositories->isCreated<DictationShortcutRepository>());

    const auto failures = [&] { return app.test.reporter->origins.count(QStringLiteral("UserSettingsRepository")); };
    ASSERT_TRUE(test::pumpUntil([&] { return failures() == 1; }));
    EXPECT_EQ(app.test.reporter->reports.count(QStringLiteral("SettingsGateCubit: The user settings could not be loaded.")), 1);
    app.test.clock->advance(3s);
    ASSERT_TRUE(test::pumpUntil([&] { return failures() == 2; }));
    EXPECT_EQ(app.find<MainScaffoldView>("MainScaffoldView"), nullptr);
    EXPECT_EQ(gate->cubit().state().status, AsyncCommandStatus::running);

    spawn(app.gate()->cubit()->logout(), {}, QStringLiteral("test"));
    ASSERT_TRUE(test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::login; }));
    app.test.clock->advance(10s);
    test::pumpPending();
    EXPECT_EQ(failures(), 2) << "signing out ends the retries";
}

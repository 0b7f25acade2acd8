// The settings gate in the app's own signed-in chain: below the per-session
// repositories, above the orchestrator, the sign-in spinner page while it waits.

#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/test/app_test_support.h"
#include "packages/common/features/dictation/dictation_shortcut_repository.h"
#include "packages/common/features/settings/settings_gate.h"
#include "packages/common/features/settings/settings_gate_cubit.h"
#include "packages/common/features/settings/user_settings_repository.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

using namespace qv;
using namespace qv::apptest;
using namespace std::chrono_literals;

// Here the cloud client is never configured, so the settings cannot load: the gate keeps
// the app out with the spinner page, tries again every 3 s, and after its last try says
// so with "retry" (a new round of tries) and "sign out" (back to the login view).
TEST(SettingsGateInTheChain, KeepsTheAppOutUntilTheSettingsLoadAndEndsItsTriesWithRetryAndSignOut)
{
    TestApp app([](AppContext &c) { return defaultSignedInChain(c); });
    // Answers the identity service's initialize with true, which takes the authentication gate to
    // signedIn without a visit to the login view.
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
    // The scope creates a repository when it is first read. The gate has read the settings, but
    // the app below it is not built yet, so nothing has asked for the shortcut.
    EXPECT_FALSE(repositories->isCreated<DictationShortcutRepository>());

    // Counts the reports that name the repository as their origin. A failed load adds one, so the
    // number also tells how many tries have been made.
    const auto failures = [&] { return app.test.reporter->origins.count(QStringLiteral("UserSettingsRepository")); };
    ASSERT_TRUE(test::pumpUntil([&] { return failures() == 1; }));
    EXPECT_EQ(app.test.reporter->reports.count(QStringLiteral("SettingsGateCubit: The user settings could not be loaded.")), 1);
    // The first try has already failed above, so the loop starts at 2. Waiting for the new failure
    // before moving the clock again ties one advance of 3 s to one try.
    for (int attempt = 2; attempt <= SettingsGateCubit::kAttempts; ++attempt) {
        EXPECT_EQ(gate->current()->objectName(), QStringLiteral("LoadingView"));
        app.test.clock->advance(3s);
        ASSERT_TRUE(test::pumpUntil([&] { return failures() == attempt; }));
    }
    EXPECT_EQ(app.find<MainScaffoldView>("MainScaffoldView"), nullptr);
    ASSERT_TRUE(test::pumpUntil([&] { return gate->current()->objectName() == QStringLiteral("SettingsGateFailed"); }));
    EXPECT_EQ(gate->cubit().state().status, AsyncCommandStatus::error);
    auto *message = app.find<QLabel>("SettingsGateMessage");
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text(),
              QStringLiteral("quorvane could not load your settings. Check your internet connection and try again."));
    // Ten times the wait between tries, so a timer left running would show up here as a further
    // failure.
    app.test.clock->advance(30s);
    test::pumpPending();
    EXPECT_EQ(failures(), SettingsGateCubit::kAttempts) << "no more tries until the user asks";

    auto *retry = app.find<QPushButton>("SettingsGateRetryButton");
    ASSERT_NE(retry, nullptr);
    retry->click();
    // The count runs on from the first round, and the clock has not moved since the click: the
    // first try of the new round starts at once, not after 3 s.
    ASSERT_TRUE(test::pumpUntil([&] { return failures() == SettingsGateCubit::kAttempts + 1; }));
    EXPECT_EQ(gate->current()->objectName(), QStringLiteral("LoadingView"));
    for (int attempt = 2; attempt <= SettingsGateCubit::kAttempts; ++attempt) {
        app.test.clock->advance(3s);
        // Attempt 2 of this round is failure kAttempts + 2 in all.
        ASSERT_TRUE(test::pumpUntil([&] { return failures() == SettingsGateCubit::kAttempts + attempt; }));
    }
    ASSERT_TRUE(test::pumpUntil([&] { return gate->current()->objectName() == QStringLiteral("SettingsGateFailed"); }));

    auto *signOut = app.find<QPushButton>("SettingsGateSignOutButton");
    ASSERT_NE(signOut, nullptr);
    EXPECT_EQ(signOut->text(), QStringLiteral("Sign out"));
    signOut->click();
    ASSERT_TRUE(test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::login; }));
    EXPECT_EQ(app.identity->logoutCalls, 1);
}

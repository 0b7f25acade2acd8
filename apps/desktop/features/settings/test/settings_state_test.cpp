// The settings state holders against devcloud: the sounds flag, the launch-at-startup
// status and the push-to-talk combination's store.

#include "apps/desktop/features/settings/bloc/push_to_talk_shortcut_cubit.h"
#include "apps/desktop/features/settings/test/settings_screen_support.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using devcloud::GraphQLStandIn;
using test::LaunchAnswer;
using test::pumpUntil;
using test::runTask;

bool loaded(const SettingsState &state)
{
    return state.fetchStatus != AsyncCommandStatus::running;
}

TEST(SettingsCubit, TheStartShowsTheStoredSoundsFlagAndReadsLaunchAtStartupOnce)
{
    struct Case {
        const char *name;
        std::optional<bool> storedSounds; // none: the record has no such field
        LaunchAnswer launch;
        SettingsState expected;
    };
    const QString failed = QStringLiteral("Settings could not be loaded.");
    const Case cases[] = {
        {"no sounds field, answer none", std::nullopt, LaunchAnswer::none,
         {AsyncCommandStatus::completed, AsyncCommandStatus::initial, true, false, true, std::nullopt}},
        {"sounds off, enabled", false, LaunchAnswer::enabled,
         {AsyncCommandStatus::completed, AsyncCommandStatus::initial, true, true, false, std::nullopt}},
        {"sounds on, unsupported", true, LaunchAnswer::unsupported,
         {AsyncCommandStatus::error, AsyncCommandStatus::initial, false, false, true, failed}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::SettingsScreens screens(c.launch);
        // The record as another device left it, read into the cache by the settings gate.
        if (c.storedSounds) {
            UserSettingsUpdate update;
            update.desktopDictationSoundsEnabled = c.storedSounds;
            runTask(screens.store().updateUserSettings(update));
        }
        SettingsCubit cubit(screens.signedIn.repository, screens.appSide,
                            [&]() -> const Translations & { return screens.locale.t(); }, &screens.observer);
        runTask(cubit.initialize());
        EXPECT_EQ(cubit.state(), c.expected);
        if (c.launch == LaunchAnswer::unsupported) {
            EXPECT_TRUE(screens.observer.errors.contains(
                QStringLiteral("SettingsCubit: SettingsRepositoryException: unsupported: Launch at startup requires macOS 13 or later.")))
                << screens.observer.errors.join(u'\n').toStdString();
        }
    }
}

TEST(SettingsCubit, WithoutANativeHandlerTheLoadFailsAsARepositoryFailure)
{
    test::SettingsScreens screens(LaunchAnswer::disabled, /*launchHandler=*/false);
    ASSERT_TRUE(pumpUntil([&] { return loaded(screens.settings().state()); }));
    EXPECT_EQ(screens.settings().state().fetchStatus, AsyncCommandStatus::error);
    EXPECT_EQ(screens.settings().state().errorMessage, QStringLiteral("Settings could not be loaded."));
    EXPECT_TRUE(screens.settings().state().soundsEnabled);
    ASSERT_EQ(screens.observer.errors.size(), 1);
    EXPECT_TRUE(screens.observer.errors[0].startsWith(QStringLiteral("SettingsCubit: SettingsRepositoryException: ")));
}

TEST(SettingsCubit, AFailedSoundsWriteShowsTheStoredValueAgain)
{
    test::SettingsScreens screens;
    SettingsCubit &cubit = screens.settings();
    ASSERT_TRUE(pumpUntil([&] { return loaded(cubit.state()); }));
    QList<bool> shown;
    StreamSubscription states = cubit.stream().listen([&](const SettingsState &s) { shown << s.soundsEnabled; });

    screens.goOffline();
    runTask(cubit.setSoundsEnabled(false));
    EXPECT_EQ(shown.first(), false) << "unticked at once";
    EXPECT_TRUE(cubit.state().soundsEnabled);
    EXPECT_EQ(cubit.state().updateStatus, AsyncCommandStatus::error);
    EXPECT_EQ(cubit.state().errorMessage,
              QStringLiteral("Failed to update Dictation sounds. Please check your connection and try again."));
    EXPECT_TRUE(screens.storedSounds());
    EXPECT_EQ(screens.store().cachedSettings()->desktopDictationSoundsEnabled.value_or(true), true);

    // Two quick toggles that both fail: once both have ended the stored value shows,
    // not the opposite of whichever write happened to end last.
    QCoro::Task<void> first = cubit.setSoundsEnabled(false);
    QCoro::Task<void> second = cubit.setSoundsEnabled(true);
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_TRUE(cubit.state().soundsEnabled);
    EXPECT_EQ(cubit.state().updateStatus, AsyncCommandStatus::error);

    // Online again, a change is stored and stays.
    screens.goOnline();
    runTask(cubit.setSoundsEnabled(false));
    EXPECT_EQ(cubit.state().updateStatus, AsyncCommandStatus::completed);
    EXPECT_FALSE(cubit.state().soundsEnabled);
    EXPECT_EQ(cubit.state().errorMessage, std::nullopt);
    EXPECT_FALSE(screens.storedSounds());
    states.cancel();
}

TEST(PushToTalkShortcutCubit, TheCombinationIsLiveAtOnceAndStoredInItsSlot)
{
    test::SettingsScreens screens;
    PushToTalkShortcutCubit cubit(screens.signedIn.repository, screens.shortcuts, &screens.observer);
    const KeyCombo controlB({LogicalKey::control(), LogicalKey::forCharacter(U'b')});

    runTask(cubit.save(controlB));
    EXPECT_EQ(cubit.state().status, AsyncCommandStatus::completed);
    EXPECT_EQ(screens.shortcuts.combo().value(), controlB);
    const std::optional<Json> record = screens.backEnd.settingsRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["push_to_talk_shortcuts"]["macos"], controlB.serialize().toStdString());

    // Storing fails: the new combination stays in force all the same.
    screens.goOffline();
    const KeyCombo alt({LogicalKey::alt()});
    runTask(cubit.save(alt));
    EXPECT_EQ(cubit.state().status, AsyncCommandStatus::error);
    EXPECT_EQ(screens.shortcuts.combo().value(), alt);
    EXPECT_EQ((*screens.backEnd.settingsRecord())["push_to_talk_shortcuts"]["macos"], controlB.serialize().toStdString());
    EXPECT_TRUE(screens.observer.errors.last().startsWith(QStringLiteral("PushToTalkShortcutCubit: ")));
}

} // namespace
} // namespace qv

// The settings gate, the move of legacy local settings and the shortcut put into force,
// with the real preferences format in a temporary file and devcloud's GraphQL stand-in.

#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/features/settings/apply_push_to_talk_shortcut.h"
#include "packages/common/features/settings/migrate_desktop_settings.h"
#include "packages/common/features/settings/settings_gate.h"
#include "packages/common/features/settings/settings_gate_cubit.h"
#include "packages/common/features/settings/test/settings_test_support.h"
#include "packages/common/models/model_errors.h"
#include "packages/common/services_graphql/graphql_response_exception.h"
#include "packages/common/widgets/provider_scope.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QPointer>

namespace qv {
namespace {

using namespace std::chrono_literals;
using devcloud::GraphQLStandIn;
using test::pumpUntil;
using test::runTask;

const QStringList kLegacyKeys{"desktop_onboarding_completed", "desktop.dictation_sounds_enabled",
                              "dictation_indicator_location", "desktop.selected_microphone_id"};

class SettingsGateTest : public ::testing::Test {
protected:
    void putSettings(Json record) { backEnd.standIn.putRecord(GraphQLStandIn::Model::userSettings, record); }
    std::shared_ptr<UserSettingsRepository> repository() const { return laptop.repository; }
    QList<Json> updates() const { return backEnd.inputsOf(QStringLiteral("updateUserSettingsEntity")); }

    FakeClock clock;
    test::GraphQLBackEnd backEnd{clock};
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    test::SignedInApp laptop{backEnd.endpoint(), QStringLiteral("token-laptop"), QStringLiteral("sub-a"), clock, reporter};
    test::TemporaryPreferences preferences;
    PushToTalkShortcutService shortcuts{{}, KeyCombo::fn()};
    test::RecordingObserver observer;
};

TEST_F(SettingsGateTest, LegacyDesktopSettingsMoveOnceAndTheRecordWins)
{
    const struct {
        const char *name;
        QVariantMap legacy;
        Json record;
        Json update; // null: nothing written
    } cases[] = {
        {"all four into an empty record",
         {{"desktop_onboarding_completed", true}, {"desktop.dictation_sounds_enabled", false},
          {"dictation_indicator_location", "right"}, {"desktop.selected_microphone_id", "m"}},
         Json{{"owner", "sub-a"}},
         Json{{"owner", "sub-a"}, {"desktop_onboarding_completed", true}, {"desktop_dictation_sounds_enabled", false},
              {"desktop_pill_location", "right"}, {"desktop_microphone_ids", {"m"}}}},
        {"a stored place stays, the local microphone goes first",
         {{"desktop_onboarding_completed", true}, {"desktop.dictation_sounds_enabled", false},
          {"dictation_indicator_location", "right"}, {"desktop.selected_microphone_id", "m"}},
         Json{{"owner", "sub-a"}, {"desktop_pill_location", "left"}, {"desktop_microphone_ids", {"a", "m"}}},
         Json{{"owner", "sub-a"}, {"desktop_onboarding_completed", true}, {"desktop_dictation_sounds_enabled", false},
              {"desktop_microphone_ids", {"m", "a"}}}},
        {"the local microphone is already the first", {{"desktop.selected_microphone_id", "m"}},
         Json{{"owner", "sub-a"}, {"desktop_microphone_ids", {"m", "a"}}}, Json(nullptr)},
        {"a stored false counts as set",
         {{"desktop_onboarding_completed", true}, {"desktop.dictation_sounds_enabled", true}},
         Json{{"owner", "sub-a"}, {"desktop_onboarding_completed", false}, {"desktop_dictation_sounds_enabled", false}},
         Json(nullptr)},
        {"no legacy keys at all", {}, Json{{"owner", "sub-a"}}, Json(nullptr)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryPreferences local;
        for (auto it = c.legacy.begin(); it != c.legacy.end(); ++it) {
            local.set(it.key(), it.value());
        }
        local.set(QStringLiteral("unrelated"), QStringLiteral("kept"));
        putSettings(c.record);
        ASSERT_TRUE(runTask(repository()->refresh()));
        const qsizetype written = updates().size();

        runTask(migrateDesktopSettings(repository(), local.opener()));
        if (c.update.is_null()) {
            EXPECT_EQ(updates().size(), written);
        } else {
            ASSERT_EQ(updates().size(), written + 1) << "one update";
            EXPECT_EQ(updates().last(), c.update);
        }
        EXPECT_EQ(local.keys(), QStringList{"unrelated"}) << "the four keys are gone, whatever was written";

        // A second run finds nothing to move.
        runTask(migrateDesktopSettings(repository(), local.opener()));
        EXPECT_EQ(updates().size(), written + (c.update.is_null() ? 0 : 1));
    }
}

TEST_F(SettingsGateTest, AFailedMoveKeepsTheLegacyKeysForTheNextLoad)
{
    putSettings(Json{{"owner", "sub-a"}});
    preferences.set(QStringLiteral("dictation_indicator_location"), QStringLiteral("bottom"));
    preferences.set(QStringLiteral("desktop.selected_microphone_id"), QStringLiteral("m"));
    const QStringList before = preferences.keys();

    // No settings loaded yet.
    EXPECT_THROW(runTask(migrateDesktopSettings(repository(), preferences.opener())), StateError);
    EXPECT_EQ(preferences.keys(), before);

    // The write fails.
    ASSERT_TRUE(runTask(repository()->refresh()));
    backEnd.standIn.injectFault({.kind = GraphQLStandIn::Fault::Kind::graphQLErrors,
                                 .operation = QStringLiteral("updateUserSettingsEntity")});
    EXPECT_ANY_THROW(runTask(migrateDesktopSettings(repository(), preferences.opener())));
    EXPECT_EQ(preferences.keys(), before);

    // A flag that holds something other than a boolean.
    preferences.set(QStringLiteral("desktop.dictation_sounds_enabled"), QStringLiteral("loud"));
    try {
        runTask(migrateDesktopSettings(repository(), preferences.opener()));
        FAIL() << "a wrong type was moved";
    } catch (const PreferencesTypeError &error) {
        EXPECT_STREQ(error.what(), "The preference \"desktop.dictation_sounds_enabled\" holds no boolean.");
    }
    EXPECT_EQ(preferences.keys().size(), 3);
    EXPECT_EQ(updates().size(), 1) << "only the failed write went out";

    // A damaged preferences file cannot be read at all.
    test::TemporaryPreferences damaged;
    {
        QFile file(damaged.path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[General\nkey=\"unterminated\n\x01\x02");
    }
    EXPECT_THROW(runTask(migrateDesktopSettings(repository(), damaged.opener())), PreferencesError);
}

TEST_F(SettingsGateTest, TheStoredShortcutIsPutIntoForceAndALegacyOneAdoptedOnlyWithoutIt)
{
    const KeyCombo metaA({LogicalKey::meta(), LogicalKey::forCharacter(U'a')});
    const KeyCombo controlA({LogicalKey::control(), LogicalKey::forCharacter(U'a')});
    const struct {
        const char *name;
        Json shortcutSlots;
        std::optional<QString> legacy;
        KeyCombo inForce;
        std::optional<std::string> storedMacos;
    } cases[] = {
        {"adopted when the record has none", Json{{"windows", "97"}}, QStringLiteral("8589935094,97"), metaA,
         "8589935094,97"},
        {"dropped when the record has one", Json{{"macos", "8589935088,97"}}, QStringLiteral("8589935094,97"), controlA,
         "8589935088,97"},
        {"a stored empty text is the default, not nothing", Json{{"macos", ""}}, QStringLiteral("8589935094,97"),
         KeyCombo::fn(), ""},
        {"nothing anywhere gives the default", Json(nullptr), std::nullopt, KeyCombo::fn(), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        shortcuts.combo().setValue(KeyCombo({LogicalKey::shift()}));
        putSettings(Json{{"owner", "sub-a"}, {"push_to_talk_shortcuts", c.shortcutSlots}});
        ASSERT_TRUE(runTask(repository()->refresh()));
        if (c.legacy) {
            preferences.set(QString(kLegacyPushToTalkKey), *c.legacy);
        }
        const qsizetype written = updates().size();

        runTask(applyPushToTalkShortcut(repository(), shortcuts, preferences.opener()));
        EXPECT_EQ(shortcuts.combo().value(), c.inForce);
        EXPECT_TRUE(preferences.keys().isEmpty()) << "the legacy key is gone";
        const Json stored = (*backEnd.settingsRecord())["push_to_talk_shortcuts"];
        EXPECT_EQ(stored.is_null() ? std::optional<std::string>() : std::optional<std::string>(stored.value("macos", "")),
                  c.storedMacos);
        EXPECT_EQ(updates().size(), written + (c.storedMacos && c.shortcutSlots.value("macos", Json()).is_null() ? 1 : 0));
        if (c.shortcutSlots.contains("windows")) {
            EXPECT_EQ(stored["windows"], "97") << "the other platform's slot is kept";
        }
    }
}

TEST_F(SettingsGateTest, TheShortcutStaysAsItWasWhenNothingIsLoadedOrTheSaveFails)
{
    preferences.set(QString(kLegacyPushToTalkKey), QStringLiteral("8589935094,97"));
    const KeyCombo shift({LogicalKey::shift()});
    shortcuts.combo().setValue(shift);

    runTask(applyPushToTalkShortcut(repository(), shortcuts, preferences.opener()));
    EXPECT_EQ(preferences.opened, 0) << "without loaded settings the preferences are not even read";
    EXPECT_EQ(shortcuts.combo().value(), shift);

    putSettings(Json{{"owner", "sub-a"}});
    ASSERT_TRUE(runTask(repository()->refresh()));
    backEnd.standIn.injectFault({.kind = GraphQLStandIn::Fault::Kind::graphQLErrors,
                                 .operation = QStringLiteral("updateUserSettingsEntity")});
    EXPECT_THROW(runTask(applyPushToTalkShortcut(repository(), shortcuts, preferences.opener())),
                 GraphQLResponseException);
    EXPECT_EQ(preferences.keys(), QStringList{"push_to_talk_key"}) << "tried again at the next load";
    EXPECT_EQ(shortcuts.combo().value(), shift);
}

// The gate as the signed-in chain places it: below a scope that provides the repository.
class GateTest : public SettingsGateTest {
protected:
    void openGate()
    {
        std::shared_ptr<UserSettingsRepository> provided = repository();
        scope = new ProviderScope(
            {provide<UserSettingsRepository>([provided](ProviderScope &) { return provided; })}, nullptr);
        SettingsGate::Parts parts{.shortcuts = &shortcuts,
                                  .preferences = preferences.opener(),
                                  .clock = &clock,
                                  .observer = &observer,
                                  .errors = reporter,
                                  .waitingView = [](QWidget *parent) {
                                      auto *view = new QWidget(parent);
                                      view->setObjectName(QStringLiteral("Waiting"));
                                      return view;
                                  }};
        gate = new SettingsGate(std::move(parts), [this](QWidget *parent) {
            ++childrenBuilt;
            auto *child = new QWidget(parent);
            child->setObjectName(QStringLiteral("Inside"));
            return child;
        }, scope);
        scope->setContent(gate);
    }

    QString shown() const { return gate && gate->current() ? gate->current()->objectName() : QString(); }
    qsizetype refreshFailures() const { return reporter->origins.count(QStringLiteral("UserSettingsRepository")); }

    void TearDown() override { delete scope; }

    QPointer<ProviderScope> scope;
    QPointer<SettingsGate> gate;
    int childrenBuilt = 0;
};

TEST_F(GateTest, WaitsWithItsSpinnerRetryingEveryThreeSecondsUntilTheBackEndAnswers)
{
    preferences.set(QStringLiteral("dictation_indicator_location"), QStringLiteral("right"));
    preferences.set(QString(kLegacyPushToTalkKey), QStringLiteral("8589935094,97"));
    backEnd.server.injectFault("POST", QStringLiteral("/graphql"), {.times = 1000, .status = 503});

    openGate();
    ASSERT_TRUE(pumpUntil([&] { return refreshFailures() == 1; }));
    EXPECT_EQ(shown(), QStringLiteral("Waiting"));
    EXPECT_EQ(observer.errors, QStringList{"SettingsGateCubit: The user settings could not be loaded."});

    for (int attempt = 2; attempt <= 3; ++attempt) {
        clock.advance(2999ms);
        test::pumpPending();
        EXPECT_EQ(refreshFailures(), attempt - 1) << "not before 3 s";
        clock.advance(1ms);
        ASSERT_TRUE(pumpUntil([&] { return refreshFailures() == attempt; }));
        EXPECT_EQ(shown(), QStringLiteral("Waiting"));
    }

    backEnd.server.clearFaults();
    clock.advance(3s);
    ASSERT_TRUE(pumpUntil([&] { return shown() == QStringLiteral("Inside"); }));
    EXPECT_EQ(childrenBuilt, 1);
    EXPECT_EQ(observer.errors.size(), 1) << "the state error is reported once per load";
    EXPECT_EQ(gate->cubit().state().status, AsyncCommandStatus::completed);

    // Before it let the app in, the new user's record was made, the legacy place moved
    // in and the legacy shortcut adopted and put into force.
    const Json record = *backEnd.settingsRecord();
    EXPECT_EQ(record["default_report_template_id"], "0002");
    EXPECT_EQ(record["desktop_pill_location"], "right");
    EXPECT_EQ(record["push_to_talk_shortcuts"]["macos"], "8589935094,97");
    EXPECT_EQ(shortcuts.combo().value(), KeyCombo({LogicalKey::meta(), LogicalKey::forCharacter(U'a')}));
    EXPECT_TRUE(preferences.keys().isEmpty());
    EXPECT_TRUE(repository()->cachedSettings()) << "everything below reads the cache synchronously";
}

TEST_F(GateTest, LeavingWhileItWaitsEndsTheRetries)
{
    backEnd.server.injectFault("POST", QStringLiteral("/graphql"), {.times = 1000, .status = 503});
    openGate();
    ASSERT_TRUE(pumpUntil([&] { return refreshFailures() == 1; }));

    const std::weak_ptr<SettingsGateCubit> holder = gate->cubit().shared_from_this();
    delete scope;
    test::pumpPending();
    // Its retry timer went with it. (The clock also runs the stand-in back end's timers for
    // its idle connections, so their count says nothing about the gate.)
    EXPECT_TRUE(holder.expired()) << "the waiting load ended with the gate";
    const qsizetype requests = backEnd.server.journal().size();
    clock.advance(10s);
    test::pumpPending();
    EXPECT_EQ(backEnd.server.journal().size(), requests) << "no attempt after the gate is gone";
    EXPECT_EQ(refreshFailures(), 1);
    EXPECT_EQ(childrenBuilt, 0);
}

// One damaged snippet or term must not lock the user out: it is skipped and reported.
TEST_F(GateTest, ARecordWithADamagedSnippetOrTermStillOpens)
{
    putSettings(Json{{"owner", "sub-a"},
                     {"user_vocabulary", {{{"key", "k1"}, {"term", "Aspirin"}}, {{"key", "k2"}}}},
                     {"text_snippets", {{{"id", "s1"}, {"text", "no trigger"}}, {{"id", "s2"}, {"trigger", "sig"}, {"text", "Regards"}}}}});
    // A local flag of the wrong type fails the move, which is reported, not fatal.
    preferences.set(QStringLiteral("desktop_onboarding_completed"), QStringLiteral("maybe"));

    openGate();
    ASSERT_TRUE(pumpUntil([&] { return shown() == QStringLiteral("Inside"); }));
    const UserSettings settings = *repository()->cachedSettings();
    EXPECT_EQ(settings.userVocabulary, QList<Keyterm>{Keyterm("k1", "Aspirin")});
    EXPECT_EQ(settings.textSnippets, (QList<TextSnippet>{{"s2", "sig", "Regards"}}));
    EXPECT_EQ(reporter->origins, (QStringList{"UserSettings", "UserSettings"})) << "each kind of damage once";
    EXPECT_EQ(observer.errors,
              QStringList{"SettingsGateCubit: The preference \"desktop_onboarding_completed\" holds no boolean."});
    EXPECT_EQ(preferences.keys(), QStringList{"desktop_onboarding_completed"});
    EXPECT_EQ(shortcuts.combo().value(), KeyCombo::fn());
}

} // namespace
} // namespace qv

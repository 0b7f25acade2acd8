// The user-settings store against devcloud's GraphQL stand-in, over real HTTP and the
// realtime socket.

#include "packages/common/features/settings/test/settings_test_support.h"
#include "packages/common/services_graphql/graphql_response_exception.h"
#include "packages/common/services_graphql/test/fake_graphql_api.h"
#include "runtime/async/state_error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using devcloud::GraphQLStandIn;
using test::pumpUntil;
using test::runTask;

class UserSettingsRepositoryTest : public ::testing::Test {
protected:
    UserSettingsRepository &repository() { return *laptop.repository; }

    void putSettings(Json record)
    {
        backEnd.standIn.putRecord(GraphQLStandIn::Model::userSettings, record);
    }

    qsizetype count(const QString &operation) const { return backEnd.standIn.operations().count(operation); }

    FakeClock clock;
    test::GraphQLBackEnd backEnd{clock};
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    test::SignedInApp laptop{backEnd.endpoint(), QStringLiteral("token-laptop"), QStringLiteral("sub-a"), clock, reporter};
};

TEST_F(UserSettingsRepositoryTest, ANewUserGetsTheDefaultRecordAndTheCacheWaitsForARefresh)
{
    EXPECT_EQ(runTask(repository().getUserSettings()), std::nullopt) << "a new user has no record";
    EXPECT_EQ(backEnd.standIn.recordCount(GraphQLStandIn::Model::userSettings), 0) << "reading creates nothing";

    const UserSettings created = runTask(repository().getUserSettingsOrDefault());
    EXPECT_EQ(created, UserSettings{.defaultReportTemplateId = QStringLiteral("0002")})
        << "German output, the general SOAP template, and nothing else";

    const std::optional<Json> stored = backEnd.settingsRecord();
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["owner"], "sub-a");
    EXPECT_EQ((*stored)["output_language"], "de_CH");
    EXPECT_EQ((*stored)["default_report_template_id"], "0002");
    EXPECT_EQ((*stored)["useful_user_insights"], Json::array());
    std::vector<std::string> sections;
    for (const Json &entry : (*stored)["assistant_response_preferences"]) {
        sections.push_back(entry["section_template_code"].get<std::string>());
        EXPECT_EQ(entry["writing_preferences"], Json::array());
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"soap_0001", "soap_0002", "soap_0003", "soap_0004", "cistec_0001",
                                                  "cistec_0002", "cistec_0003", "cistec_0004", "cistec_0005",
                                                  "document_0001"}));
    EXPECT_TRUE(stored->value("user_vocabulary", Json()).is_null());

    // Synchronous readers see only what a refresh or an update brought.
    EXPECT_FALSE(repository().cachedSettings());
    EXPECT_FALSE(repository().pushToTalkShortcut());
    EXPECT_EQ(runTask(repository().refresh()), created);
    EXPECT_EQ(repository().cachedSettings(), created);
    EXPECT_EQ(count(QStringLiteral("createUserSettingsEntity")), 1) << "the record is made once";
}

TEST_F(UserSettingsRepositoryTest, AnUpdateSendsTheOwnerAndOnlyTheGivenFields)
{
    putSettings(Json{{"owner", "sub-a"}, {"output_language", "fr_CH"}, {"name", "Dr. A"},
                     {"desktop_pill_location", "right"}, {"desktop_microphone_ids", {"m1"}}});
    const struct {
        const char *name;
        UserSettingsUpdate update;
        Json input;
    } cases[] = {
        {"pill location", {.desktopPillLocation = QStringLiteral("left")},
         Json{{"owner", "sub-a"}, {"desktop_pill_location", "left"}}},
        {"sounds off", {.desktopDictationSoundsEnabled = false},
         Json{{"owner", "sub-a"}, {"desktop_dictation_sounds_enabled", false}}},
        {"onboarding and language", {.desktopOnboardingCompleted = true, .outputLanguage = LanguageEntity::en_US},
         Json{{"owner", "sub-a"}, {"output_language", "en_US"}, {"desktop_onboarding_completed", true}}},
        {"microphones", {.desktopMicrophoneIds = QStringList{"m2", "m1"}},
         Json{{"owner", "sub-a"}, {"desktop_microphone_ids", {"m2", "m1"}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype reads = count(QStringLiteral("getUserSettingsEntity"));
        const UserSettings updated = runTask(repository().updateUserSettings(c.update));
        EXPECT_EQ(backEnd.inputsOf(QStringLiteral("updateUserSettingsEntity")).last(), c.input);
        EXPECT_EQ(updated.name, QStringLiteral("Dr. A")) << "what the call did not name keeps its value";
        EXPECT_EQ(repository().cachedSettings(), updated) << "the result replaces the cache";
        EXPECT_EQ(count(QStringLiteral("getUserSettingsEntity")), reads) << "no read before the write";
    }
    const UserSettings last = *repository().cachedSettings();
    EXPECT_EQ(last.desktopPillLocation, QStringLiteral("left"));
    EXPECT_EQ(last.desktopDictationSoundsEnabled, false);
    EXPECT_EQ(last.outputLanguage, LanguageEntity::en_US);
    EXPECT_EQ(last.desktopMicrophoneIds, (QStringList{"m2", "m1"}));

    // An update does not make a missing record: another owner's write fails as the back end says.
    test::SignedInApp stranger(backEnd.endpoint(), QStringLiteral("token-b"), QStringLiteral("sub-b"), clock, reporter);
    backEnd.standIn.registerToken(QStringLiteral("token-b"), QStringLiteral("sub-b"));
    EXPECT_THROW(runTask(stranger.repository->updateUserSettings({.desktopPillLocation = QStringLiteral("left")})),
                 GraphQLResponseException);
    EXPECT_FALSE(backEnd.settingsRecord(QStringLiteral("sub-b")));
    EXPECT_FALSE(stranger.repository->cachedSettings());
}

TEST_F(UserSettingsRepositoryTest, VocabularySnippetsAndAttributesMakeTheRecordFirstAndLeaveTheCache)
{
    const Keyterm aspirin(QStringLiteral("k1"), QStringLiteral("Aspirin"));
    const UserSettings withVocabulary = runTask(repository().updateUserVocabulary({aspirin}));
    EXPECT_EQ(withVocabulary.userVocabulary, QList<Keyterm>{aspirin});
    EXPECT_EQ(withVocabulary.defaultReportTemplateId, QStringLiteral("0002")) << "the default record came first";
    EXPECT_EQ(backEnd.standIn.operations(),
              (QStringList{"getUserSettingsEntity", "createUserSettingsEntity", "updateUserSettingsEntity"}));
    EXPECT_EQ(backEnd.inputsOf(QStringLiteral("updateUserSettingsEntity")).last(),
              (Json{{"owner", "sub-a"}, {"user_vocabulary", {{{"key", "k1"}, {"term", "Aspirin"}}}}}));

    const TextSnippet signature{QStringLiteral("s1"), QStringLiteral("sig"), QStringLiteral("Kind regards")};
    const UserSettings withSnippets = runTask(repository().updateTextSnippets({signature}));
    EXPECT_EQ(withSnippets.textSnippets, QList<TextSnippet>{signature});
    EXPECT_EQ(withSnippets.userVocabulary, QList<Keyterm>{aspirin});
    EXPECT_EQ(count(QStringLiteral("createUserSettingsEntity")), 1) << "an existing record is not made again";

    const UserAttributeDefinition &name = *_userAttributeDefinitionsByKey().value(QStringLiteral("name"));
    const UserAttributeDefinition &organization = *_userAttributeDefinitionsByKey().value(QStringLiteral("organization"));
    runTask(repository().updateCustomUserAttribute(name, QStringLiteral("Dr. A")));
    EXPECT_EQ(backEnd.inputsOf(QStringLiteral("updateUserSettingsEntity")).last(),
              (Json{{"owner", "sub-a"}, {"name", "Dr. A"}}));
    runTask(repository().updateCustomUserAttribute(organization, QStringLiteral("Praxis\nBern")));
    const UserAttributeValues values = runTask(repository().fetchCustomUserAttributes());
    ASSERT_EQ(values.size(), 2);
    EXPECT_EQ(values[0], std::make_pair(&name, QStringLiteral("Dr. A")));
    EXPECT_EQ(values[1], std::make_pair(&organization, QStringLiteral("Praxis\nBern")));

    // An attribute the identity provider keeps is no field of the record: nothing is
    // written, and the caller hears so.
    const qsizetype writes = count(QStringLiteral("updateUserSettingsEntity"));
    const UserAttributeDefinition &email = *_userAttributeDefinitionsByKey().value(QStringLiteral("email"));
    try {
        runTask(repository().updateCustomUserAttribute(email, QStringLiteral("a@example.org")));
        FAIL() << "an attribute without a field was taken as stored";
    } catch (const UnknownUserAttributeError &error) {
        EXPECT_STREQ(error.what(), "The settings record keeps no attribute \"email\".");
    }
    EXPECT_EQ(count(QStringLiteral("updateUserSettingsEntity")), writes);

    EXPECT_FALSE(repository().cachedSettings()) << "none of these writes touches the cache";

    // Someone without a record has no personal data, and asking makes no record.
    backEnd.standIn.registerToken(QStringLiteral("token-c"), QStringLiteral("sub-c"));
    test::SignedInApp newcomer(backEnd.endpoint(), QStringLiteral("token-c"), QStringLiteral("sub-c"), clock, reporter);
    EXPECT_TRUE(runTask(newcomer.repository->fetchCustomUserAttributes()).isEmpty());
    EXPECT_FALSE(backEnd.settingsRecord(QStringLiteral("sub-c")));
}

TEST_F(UserSettingsRepositoryTest, ResourceNotFoundCountsAsNoRecordOtherFailuresPropagate)
{
    // The back end's "Resource not found" is the same as no record: it gets made.
    backEnd.standIn.injectFault({.kind = GraphQLStandIn::Fault::Kind::graphQLErrors,
                                 .operation = QStringLiteral("getUserSettingsEntity"),
                                 .message = QStringLiteral("Resource not found: UserSettingsEntity sub-a")});
    const std::optional<UserSettings> refreshed = runTask(repository().refresh());
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(count(QStringLiteral("createUserSettingsEntity")), 1);
    EXPECT_TRUE(reporter->reports.isEmpty());

    // Any other answer with errors is a failure: refresh reports it and keeps the cache.
    backEnd.standIn.injectFault({.kind = GraphQLStandIn::Fault::Kind::graphQLErrors,
                                 .operation = QStringLiteral("getUserSettingsEntity"),
                                 .message = QStringLiteral("Rate exceeded")});
    EXPECT_EQ(runTask(repository().refresh()), std::nullopt);
    // Only the kind of a back-end refusal is reported, never its words.
    EXPECT_EQ(reporter->reports,
              QStringList{"UserSettingsRepository: The GraphQL API refused the request (1 error(s): DevCloudFault)."});
    EXPECT_EQ(repository().cachedSettings(), refreshed);

    // The back end unreachable: the same, and the cache still holds.
    backEnd.server.injectFault("POST", QStringLiteral("/graphql"), {.times = 2, .status = 503});
    EXPECT_EQ(runTask(repository().refresh()), std::nullopt);
    EXPECT_EQ(reporter->reports.size(), 2);
    EXPECT_EQ(repository().cachedSettings(), refreshed);
    backEnd.server.clearFaults();

    backEnd.standIn.injectFault({.kind = GraphQLStandIn::Fault::Kind::graphQLErrors,
                                 .operation = QStringLiteral("getUserSettingsEntity"),
                                 .message = QStringLiteral("Rate exceeded")});
    EXPECT_THROW(runTask(repository().getUserSettings()), GraphQLResponseException);
}

// A programming error that happens to carry the words is no "no record".
TEST(UserSettingsRepository, OnlyTheAppsOwnFailuresAreReadAsNoRecord)
{
    FakeClock clock;
    auto api = std::make_shared<test::FakeGraphQLApi>();
    auto reporter = std::make_shared<test::RecordingReporter>();
    auto userId = std::make_shared<QString>(QStringLiteral("sub-a"));
    auto repository = UserSettingsRepository::create(userSettingsEntityService({api, &clock, reporter}),
                                                     test::userIdFrom(userId), KeyCombo::fn(), reporter);
    api->answer = [](const cloud::GraphQLRequestBase &) -> cloud::RawGraphQLResponse {
        throw std::logic_error("Resource not found in a table that should exist");
    };
    EXPECT_THROW(runTask(repository->getUserSettings()), std::logic_error);
    api->answer = [](const cloud::GraphQLRequestBase &) {
        return test::answerWithErrors({QStringLiteral("Resource not found")});
    };
    EXPECT_EQ(runTask(repository->getUserSettings()), std::nullopt);
}

TEST_F(UserSettingsRepositoryTest, WithoutASignedInUserEveryCallFailsAndRefreshReports)
{
    putSettings(Json{{"owner", "sub-a"}});
    *laptop.userId = QString();
    try {
        runTask(repository().getUserSettings());
        FAIL() << "read without a user";
    } catch (const cloud::ApiOperationException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("No authenticated user found"));
    }
    EXPECT_THROW(runTask(repository().updateUserSettings({.desktopOnboardingCompleted = true})),
                 cloud::ApiOperationException);
    EXPECT_EQ(runTask(repository().refresh()), std::nullopt);
    EXPECT_EQ(reporter->reports, QStringList{"UserSettingsRepository: No authenticated user found"});

    *laptop.userId = QStringLiteral("fail:The credentials store is locked.");
    EXPECT_THROW(runTask(repository().getUserSettingsOrDefault()), std::runtime_error);
    EXPECT_TRUE(backEnd.server.journal().isEmpty()) << "nothing goes to the back end without an owner";
}

TEST_F(UserSettingsRepositoryTest, SavingTheShortcutKeepsTheOtherPlatformsSlots)
{
    putSettings(Json{{"owner", "sub-a"}, {"push_to_talk_shortcuts", {{"windows", "8589935088,65"}}}});
    EXPECT_FALSE(repository().pushToTalkShortcut()) << "nothing before the first refresh";

    const KeyCombo metaA({LogicalKey::meta(), LogicalKey::forCharacter(U'a')});
    runTask(repository().savePushToTalkShortcut(metaA));
    const Json shortcutSlots = (*backEnd.settingsRecord())["push_to_talk_shortcuts"];
    EXPECT_EQ(shortcutSlots["macos"], "8589935094,97");
    EXPECT_EQ(shortcutSlots["windows"], "8589935088,65");
    EXPECT_EQ(repository().pushToTalkShortcut(), metaA) << "the cache holds the saved combination";

    // The cached slot as the combination: text as stored, the empty text as the default.
    const struct {
        Json shortcutSlots;
        std::optional<KeyCombo> combo;
    } cases[] = {
        {Json{{"macos", "8589934848"}}, KeyCombo({LogicalKey::controlLeft()})},
        {Json{{"macos", ""}}, KeyCombo::fn()},
        {Json{{"windows", "97"}}, std::nullopt},
        {Json(nullptr), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shortcutSlots.dump());
        putSettings(Json{{"owner", "sub-a"}, {"push_to_talk_shortcuts", c.shortcutSlots}});
        runTask(repository().refresh());
        EXPECT_EQ(repository().pushToTalkShortcut(), c.combo);
    }

    *laptop.userId = QString();
    try {
        runTask(repository().savePushToTalkShortcut(metaA));
        FAIL() << "saved without settings";
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "The user settings could not be loaded.");
    }
}

// The window that made the call closes while its read is on the wire: the call keeps the
// repository and the API client, but the cloud client went with the window, so the write
// after the read fails plainly instead of reaching into the closed client.
TEST_F(UserSettingsRepositoryTest, ACallStillRunningWhenTheCloudClientGoesFailsWithoutWriting)
{
    putSettings(Json{{"owner", "sub-a"}});
    QCoro::Task<void> saving = repository().savePushToTalkShortcut(KeyCombo({LogicalKey::controlLeft()}));
    laptop.client.reset();
    try {
        runTask(std::move(saving));
        FAIL() << "saved through a closed cloud client";
    } catch (const cloud::ApiOperationException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("The cloud client was closed."));
    }
    EXPECT_EQ(count(QStringLiteral("getUserSettingsEntity")), 1) << "the read was under way";
    EXPECT_EQ(count(QStringLiteral("updateUserSettingsEntity")), 0);
    EXPECT_THROW(runTask(repository().getUserSettings()), cloud::ApiOperationException);
}

TEST_F(UserSettingsRepositoryTest, EveryChangeEventLeadsToAFreshRead)
{
    putSettings(Json{{"owner", "sub-a"}, {"name", "Dr. A"}});
    runTask(repository().refresh());
    const std::optional<UserSettings> cached = repository().cachedSettings();

    std::vector<std::optional<UserSettings>> updates;
    QStringList failures;
    StreamSubscription listening = repository().subscribeOnUpdate().listen(
        [&](const std::optional<UserSettings> &settings) { updates.push_back(settings); },
        [&](std::exception_ptr error) { failures << describeError(error); });
    ASSERT_TRUE(pumpUntil([&] { return backEnd.standIn.activeSubscriptions() == 1; }));

    // Another client of the same user changes the record; its event carries the owner
    // only, so every field seen here came from a read.
    test::SignedInApp phone(backEnd.endpoint(), QStringLiteral("token-phone"), QStringLiteral("sub-a"), clock, reporter);
    const qsizetype reads = count(QStringLiteral("getUserSettingsEntity"));
    runTask(phone.repository->updateUserSettings({.desktopPillLocation = QStringLiteral("bottom")}));
    ASSERT_TRUE(pumpUntil([&] { return updates.size() == 1; }));
    ASSERT_TRUE(updates[0]);
    EXPECT_EQ(updates[0]->desktopPillLocation, QStringLiteral("bottom"));
    EXPECT_EQ(updates[0]->name, QStringLiteral("Dr. A"));
    EXPECT_EQ(count(QStringLiteral("getUserSettingsEntity")), reads + 1);

    // A read that fails is an error event; the next event is read again.
    backEnd.standIn.injectFault({.kind = GraphQLStandIn::Fault::Kind::graphQLErrors,
                                 .operation = QStringLiteral("getUserSettingsEntity"),
                                 .message = QStringLiteral("Rate exceeded")});
    runTask(phone.repository->updateUserSettings({.desktopDictationSoundsEnabled = false}));
    ASSERT_TRUE(pumpUntil([&] { return failures.size() == 1; }));
    EXPECT_EQ(failures, QStringList{"The GraphQL API refused the request (1 error(s): DevCloudFault)."});
    runTask(phone.repository->updateUserSettings({.desktopOnboardingCompleted = true}));
    ASSERT_TRUE(pumpUntil([&] { return updates.size() == 2; }));
    EXPECT_EQ(updates[1]->desktopOnboardingCompleted, true);
    EXPECT_EQ(updates[1]->desktopDictationSoundsEnabled, false);

    EXPECT_EQ(repository().cachedSettings(), cached) << "reads made for events leave the cache alone";

    listening.cancel();
    EXPECT_TRUE(pumpUntil([&] { return backEnd.standIn.realtimeConnections() == 0; }))
        << "cancelling ends the subscription";
}

TEST_F(UserSettingsRepositoryTest, ACreationElsewhereIsReadHere)
{
    std::vector<std::optional<UserSettings>> created;
    StreamSubscription listening = repository().subscribeOnCreate().listen(
        [&](const std::optional<UserSettings> &settings) { created.push_back(settings); });
    ASSERT_TRUE(pumpUntil([&] { return backEnd.standIn.activeSubscriptions() == 1; }));

    test::SignedInApp phone(backEnd.endpoint(), QStringLiteral("token-phone"), QStringLiteral("sub-a"), clock, reporter);
    runTask(phone.repository->getUserSettingsOrDefault());
    ASSERT_TRUE(pumpUntil([&] { return created.size() == 1; }));
    EXPECT_EQ(created[0], UserSettings{.defaultReportTemplateId = QStringLiteral("0002")});
    EXPECT_FALSE(repository().cachedSettings());
}

// Scripted events and answers: what an event carries is never used, each event is read
// after the one before, and a read that finds no record says so.
TEST(UserSettingsRepository, ChangeEventsAreReadOneAtATimeInArrivalOrder)
{
    FakeClock clock;
    auto api = std::make_shared<test::FakeGraphQLApi>();
    auto reporter = std::make_shared<test::RecordingReporter>();
    auto repository = UserSettingsRepository::create(userSettingsEntityService({api, &clock, reporter}),
                                                     test::userIdFrom(std::make_shared<QString>("sub-a")),
                                                     KeyCombo::fn(), reporter);
    std::vector<QString> seen;
    StreamSubscription listening = repository->subscribeOnUpdate().listen(
        [&](const std::optional<UserSettings> &settings) {
            seen.push_back(settings ? settings->desktopPillLocation.value_or(QStringLiteral("?")) : QStringLiteral("gone"));
        },
        [&](std::exception_ptr error) { seen.push_back(QStringLiteral("error ") + describeError(error)); });
    ASSERT_TRUE(pumpUntil([&] { return !api->subscriptions.empty() && api->subscriptions[0]->listened; }));

    const auto record = [](const char *pill) {
        return [pill](const cloud::GraphQLRequestBase &) {
            return test::answerWithData(Json{{"owner", "sub-a"}, {"desktop_pill_location", pill}});
        };
    };
    api->answers.push_back(record("right"));
    api->answers.push_back([](const cloud::GraphQLRequestBase &) { return cloud::RawGraphQLResponse{}; });
    api->answers.push_back([](const cloud::GraphQLRequestBase &) {
        return test::answerWithErrors({QStringLiteral("Rate exceeded")});
    });
    api->answers.push_back(record("bottom"));
    for (int i = 0; i < 4; ++i) {
        api->subscriptions[0]->deliver(test::answerWithData(Json{{"owner", "sub-a"}, {"desktop_pill_location", "left"}}));
    }
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 4; }));
    EXPECT_EQ(seen, (std::vector<QString>{"right", "gone", "error The GraphQL API refused the request (1 error(s): unnamed).",
                                         "bottom"}));
    EXPECT_EQ(api->sent.size(), 4u) << "one read per event";
    EXPECT_FALSE(repository->cachedSettings());

    // The stream outlives neither its listener's interest nor the session.
    listening.cancel();
    EXPECT_TRUE(api->subscriptions[0]->cancelled);
}

} // namespace
} // namespace qv

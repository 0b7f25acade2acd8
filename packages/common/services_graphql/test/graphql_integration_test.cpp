// The GraphQL services against devcloud's stand-in, over real HTTP and the realtime socket.

#include "packages/cloud_client/api/appsync_graphql_client.h"
#include "packages/cloud_client/test/cloud_test_support.h"
#include "packages/common/services_graphql/custom_model_queries.h"
#include "packages/common/services_graphql/entity_graphql_service.h"
#include "packages/common/services_graphql/graphql_response_exception.h"
#include "runtime/async/fake_clock.h"
#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/graphql_stand_in.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using devcloud::GraphQLStandIn;
using test::pumpUntil;
using test::runTask;

// One signed-in app: its cloud client, GraphQL API and services.
struct App {
    App(const QUrl &endpoint, const QString &token, Clock &clock, std::weak_ptr<ErrorReporter> errors)
        : tokens(std::make_shared<cloud::test::FakeTokenProvider>(token))
        , client(cloud::test::configuredClient(endpoint, tokens))
        , api(std::make_shared<cloud::AppSyncGraphQLClient>(*client, clock))
        , settings(userSettingsEntityService({api, &clock, errors}))
        , transcripts(dictationTranscriptEntityService({api, &clock, errors}))
        , templates(reportTemplateEntityService({api, &clock, errors}))
    {
    }

    std::shared_ptr<cloud::test::FakeTokenProvider> tokens;
    std::unique_ptr<cloud::CloudClient> client;
    std::shared_ptr<cloud::AppSyncGraphQLClient> api;
    EntityGraphQLService<UserSettingsEntity> settings;
    EntityGraphQLService<DictationTranscriptEntity> transcripts;
    EntityGraphQLService<ReportTemplateEntity> templates;
};

class GraphQLIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(0));
        standIn.registerToken(QStringLiteral("token-laptop"), QStringLiteral("sub-a"));
        standIn.registerToken(QStringLiteral("token-phone"), QStringLiteral("sub-a"));
        standIn.registerToken(QStringLiteral("token-b"), QStringLiteral("sub-b"));
        app = std::make_unique<App>(server.url(QStringLiteral("/graphql")), QStringLiteral("token-laptop"), clock, reporter);
    }

    DictationTranscriptEntity transcript(const QString &id, int secondsAfterStart, const QString &text) const
    {
        return DictationTranscriptEntity(QStringLiteral("sub-a"),
                                         DateTime::fromTimePoint(FakeClock::defaultStart() + std::chrono::seconds(secondsAfterStart)),
                                         text, {.id = id});
    }

    FakeClock clock;
    devcloud::DevCloudServer server{clock};
    GraphQLStandIn standIn{server};
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    std::unique_ptr<App> app;
};

TEST_F(GraphQLIntegrationTest, CreatesUpdatesAndReadsTheSettingsRecord)
{
    const UserSettingsEntityModelIdentifier mine(QStringLiteral("sub-a"));
    EXPECT_FALSE(runTask(app->settings.get(mine))) << "a new user has no record";

    UserSettingsEntity::Fields defaults;
    defaults.outputLanguage = LanguageEntity::de_CH;
    defaults.defaultReportTemplateId = QStringLiteral("0002");
    defaults.usefulUserInsights = QStringList();
    const UserSettingsEntity created = runTask(app->settings.create(UserSettingsEntity(QStringLiteral("sub-a"), defaults)));
    EXPECT_EQ(created.owner(), QStringLiteral("sub-a"));
    EXPECT_TRUE(created.createdAt());

    UserSettingsEntity::Fields pill;
    pill.desktopPillLocation = QStringLiteral("left");
    const UserSettingsEntity updated = runTask(app->settings.update(UserSettingsEntity(QStringLiteral("sub-a"), pill)));
    EXPECT_EQ(updated.desktopPillLocation(), QStringLiteral("left"));
    EXPECT_EQ(updated.outputLanguage(), LanguageEntity::de_CH) << "what the update did not name keeps its value";
    EXPECT_EQ(updated.defaultReportTemplateId(), QStringLiteral("0002"));

    const auto read = runTask(app->settings.get(mine));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, updated);

    // Someone else's record is refused, and the refusal names the server's reason.
    standIn.putRecord(GraphQLStandIn::Model::userSettings, Json{{"owner", "sub-b"}});
    try {
        runTask(app->settings.get(UserSettingsEntityModelIdentifier(QStringLiteral("sub-b"))));
        FAIL() << "another owner's record was read";
    } catch (const GraphQLResponseException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Not Authorized to access getUserSettingsEntity on type UserSettingsEntity"));
    }

    standIn.injectFault({.kind = GraphQLStandIn::Fault::Kind::missingData, .operation = QStringLiteral("updateUserSettingsEntity")});
    try {
        runTask(app->settings.update(UserSettingsEntity(QStringLiteral("sub-a"), pill)));
        FAIL() << "no failure";
    } catch (const cloud::ApiOperationException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Response data is null"));
    }
}

TEST_F(GraphQLIntegrationTest, AnOwnerWithQuotesReadsItsOwnRecord)
{
    // The key is written into the document: a quote in it must stay inside the literal.
    standIn.registerToken(QStringLiteral("token-q"), QStringLiteral("x\") { owner } }"));
    App odd(server.url(QStringLiteral("/graphql")), QStringLiteral("token-q"), clock, reporter);
    runTask(odd.settings.create(UserSettingsEntity(QStringLiteral("x\") { owner } }"))));
    const auto read = runTask(odd.settings.get(UserSettingsEntityModelIdentifier(QStringLiteral("x\") { owner } }"))));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->owner(), QStringLiteral("x\") { owner } }"));
}

TEST_F(GraphQLIntegrationTest, ListsEveryPage)
{
    for (int i = 0; i < 30; ++i) {
        runTask(app->transcripts.create(transcript(QStringLiteral("d%1").arg(i, 2, 10, QLatin1Char('0')), i, QStringLiteral("Text %1").arg(i))));
    }
    const DictationTranscriptEntity archived =
        runTask(app->transcripts.update(DictationTranscriptEntity::fromJson(Json{{"id", "d05"}, {"archived", true}})));
    EXPECT_EQ(archived.archived(), true);
    EXPECT_EQ(archived.transcript(), QStringLiteral("Text 5")) << "the archive update leaves the text alone";

    const auto history = CustomModelQueries::listByIndex(app->transcripts.modelProvider(), DictationTranscriptEntityModelType,
                                                         QStringLiteral("dictationsByOwner"),
                                                         QStringLiteral("byOwnerCreatedAt"), 25, QStringLiteral("sub-a"),
                                                         {.sortDirection = QStringLiteral("DESC")});
    const QList<DictationTranscriptEntity> all = runTask(app->transcripts.query(history));
    ASSERT_EQ(all.size(), 30);
    EXPECT_EQ(all.front().id(), QStringLiteral("d29")) << "newest first";
    EXPECT_EQ(all.back().id(), QStringLiteral("d00"));
    EXPECT_EQ(standIn.operations().count(QStringLiteral("dictationsByOwner")), 2);

    // Templates: the first page holds only archived ones and comes back empty, with a token.
    for (int i = 0; i < 5; ++i) {
        standIn.putRecord(GraphQLStandIn::Model::reportTemplate,
                          Json{{"id", "t" + std::to_string(i)}, {"owner", "sub-a"}, {"display_name", "T" + std::to_string(i)},
                               {"archived", i < 2}});
    }
    const auto templates = CustomModelQueries::listByIndex(
        app->templates.modelProvider(), ReportTemplateEntityModelType, QStringLiteral("reportTemplateEntitiesByOwner"),
        QStringLiteral("reportTemplateEntitiesByOwner"), 2, QStringLiteral("sub-a"),
        {.where = QueryField(ReportTemplateEntity::ARCHIVED).ne(true)});
    QStringList names;
    for (const ReportTemplateEntity &entity : runTask(app->templates.query(templates))) {
        names << entity.displayName().value_or(QString());
    }
    EXPECT_EQ(names, (QStringList{"T2", "T3", "T4"}));
    EXPECT_EQ(standIn.operations().count(QStringLiteral("reportTemplateEntitiesByOwner")), 3);

    const auto one = runTask(app->templates.get(ReportTemplateEntityModelIdentifier(QStringLiteral("t3"))));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->displayName(), QStringLiteral("T3"));
}

TEST_F(GraphQLIntegrationTest, ASubscriptionSeesAnotherClientsChangeAfterItsSocketWasDropped)
{
    std::vector<cloud::GraphQLResponse<DictationTranscriptEntity>> events;
    StreamSubscription subscription = app->transcripts.subscribeOnCreate().listen(
        [&](const cloud::GraphQLResponse<DictationTranscriptEntity> &event) { events.push_back(event); });
    ASSERT_TRUE(pumpUntil([&] { return standIn.activeSubscriptions() == 1; }));

    App phone(server.url(QStringLiteral("/graphql")), QStringLiteral("token-phone"), clock, reporter);
    App stranger(server.url(QStringLiteral("/graphql")), QStringLiteral("token-b"), clock, reporter);
    runTask(phone.transcripts.create(transcript(QStringLiteral("d1"), 1, QStringLiteral("Vom Telefon"))));
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 1; }));
    ASSERT_TRUE(events[0].data);
    EXPECT_EQ(events[0].data->id(), QStringLiteral("d1"));
    EXPECT_EQ(events[0].data->transcript(), QStringLiteral("Vom Telefon"));

    standIn.dropRealtimeConnections();
    ASSERT_TRUE(pumpUntil([&] { return reporter->reports.size() == 1; }));
    EXPECT_EQ(reporter->reports.front(), QStringLiteral("EntityGraphQLService: The GraphQL subscription connection was lost."));
    EXPECT_EQ(standIn.activeSubscriptions(), 0);

    clock.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return standIn.activeSubscriptions() == 1; })) << "resubscribed after 1 s";
    runTask(stranger.transcripts.create(DictationTranscriptEntity(QStringLiteral("sub-b"), DateTime::fromTimePoint(clock.now()),
                                                                   QStringLiteral("Fremd"), {.id = QStringLiteral("x1")})));
    runTask(phone.transcripts.create(transcript(QStringLiteral("d2"), 2, QStringLiteral("Nochmals"))));
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events[1].data->id(), QStringLiteral("d2")) << "another owner's record is not announced";

    subscription.cancel();
    EXPECT_TRUE(pumpUntil([&] { return standIn.realtimeConnections() == 0; })) << "the last subscription closes the socket";
    EXPECT_EQ(reporter->reports.size(), 1);
}

TEST_F(GraphQLIntegrationTest, ARefusedSubscriptionIsMadeAgain)
{
    standIn.injectFault({.kind = GraphQLStandIn::Fault::Kind::refuseSubscription,
                         .message = QStringLiteral("Subscriptions are paused")});
    std::vector<cloud::GraphQLResponse<UserSettingsEntity>> events;
    StreamSubscription subscription = app->settings.subscribeOnUpdate().listen(
        [&](const cloud::GraphQLResponse<UserSettingsEntity> &event) { events.push_back(event); });
    ASSERT_TRUE(pumpUntil([&] { return reporter->reports.size() == 1; }));
    EXPECT_TRUE(reporter->reports.front().startsWith(QStringLiteral("EntityGraphQLService: The GraphQL API refused")))
        << reporter->reports.front().toStdString();
    EXPECT_FALSE(reporter->reports.front().contains(QStringLiteral("Subscriptions are paused")))
        << "the server's own words stay out of the report";
    clock.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return standIn.activeSubscriptions() == 1; }));

    runTask(app->settings.create(UserSettingsEntity(QStringLiteral("sub-a"))));
    UserSettingsEntity::Fields sounds;
    sounds.desktopDictationSoundsEnabled = false;
    runTask(app->settings.update(UserSettingsEntity(QStringLiteral("sub-a"), sounds)));
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 1; }));
    EXPECT_EQ(events[0].data->owner(), QStringLiteral("sub-a"));
    EXPECT_FALSE(events[0].data->desktopDictationSoundsEnabled()) << "the event carries the owner only";
}

} // namespace
} // namespace qv

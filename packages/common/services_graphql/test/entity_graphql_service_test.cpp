#include "packages/common/services_graphql/entity_graphql_service.h"

#include "packages/common/services_graphql/custom_model_queries.h"
#include "packages/common/services_graphql/graphql_response_exception.h"
#include "packages/common/services_graphql/test/fake_graphql_api.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::answerWithData;
using test::answerWithErrors;
using test::runTask;

class EntityGraphQLServiceTest : public ::testing::Test {
protected:
    GraphQLServiceContext context() { return GraphQLServiceContext{api, &clock, reporter}; }

    // The failure of a task, as "<type>: <message>".
    template <typename T>
    static QString failureOf(QCoro::Task<T> task)
    {
        try {
            runTask(std::move(task));
        } catch (const GraphQLResponseException &error) {
            return QStringLiteral("GraphQLResponseException: ") + error.message();
        } catch (const cloud::ApiOperationException &error) {
            return QStringLiteral("ApiOperationException: ") + error.message();
        }
        return QStringLiteral("no failure");
    }

    std::shared_ptr<test::FakeGraphQLApi> api = std::make_shared<test::FakeGraphQLApi>();
    FakeClock clock;
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    EntityGraphQLService<UserSettingsEntity> settings = userSettingsEntityService(context());
    EntityGraphQLService<DictationTranscriptEntity> transcripts = dictationTranscriptEntityService(context());
    EntityGraphQLService<ReportTemplateEntity> templates = reportTemplateEntityService(context());
};

TEST_F(EntityGraphQLServiceTest, TheServicesOfTheApp)
{
    EXPECT_EQ(settings.subscriptionSelectionSet(), QStringLiteral("owner"));
    EXPECT_EQ(templates.subscriptionSelectionSet(), QStringLiteral("id owner"));
    EXPECT_EQ(transcripts.subscriptionSelectionSet(), QStringLiteral("id owner transcript createdAt archived"));
    EXPECT_EQ(settings.modelType().modelName(), QStringLiteral("UserSettingsEntity"));
}

TEST_F(EntityGraphQLServiceTest, GetReadsTheRecordOrNothing)
{
    api->answer = [](const cloud::GraphQLRequestBase &) { return answerWithData(Json{{"owner", "sub-1"}, {"name", "Dr. A"}}); };
    const auto found = runTask(settings.get(UserSettingsEntityModelIdentifier(QStringLiteral("sub-1"))));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name(), QStringLiteral("Dr. A"));
    ASSERT_EQ(api->sent.size(), 1u);
    EXPECT_EQ(api->sent[0].type, cloud::GraphQLRequestType::query);
    EXPECT_EQ(api->sent[0].request.decodePath(), QStringLiteral("getUserSettingsEntity"));
    EXPECT_EQ(api->sent[0].request.variables(), (Json{{"owner", "sub-1"}}));

    api->answer = [](const cloud::GraphQLRequestBase &) { return cloud::RawGraphQLResponse{}; };
    EXPECT_FALSE(runTask(templates.get(ReportTemplateEntityModelIdentifier(QStringLiteral("t-1")))));
    EXPECT_EQ(api->sent.back().request.variables(), (Json{{"id", "t-1"}}));
}

TEST_F(EntityGraphQLServiceTest, ErrorsWinOverDataAndMissingDataFailsWrites)
{
    struct Case {
        const char *name;
        cloud::RawGraphQLResponse answer;
        const char *getFailure;    // nullptr: get succeeds
        const char *writeFailure;  // create and update
    };
    const Json record{{"owner", "sub-1"}};
    const Case cases[] = {
        {"errors and data", answerWithErrors({QStringLiteral("Conflict"), QStringLiteral("Try again")}, record),
         "GraphQLResponseException: Conflict; Try again", "GraphQLResponseException: Conflict; Try again"},
        {"errors only", answerWithErrors({QStringLiteral("Resource not found")}), "GraphQLResponseException: Resource not found",
         "GraphQLResponseException: Resource not found"},
        {"no data", cloud::RawGraphQLResponse{}, nullptr, "ApiOperationException: Response data is null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        api->answer = [&](const cloud::GraphQLRequestBase &) { return c.answer; };
        const QString get = failureOf(settings.get(UserSettingsEntityModelIdentifier(QStringLiteral("sub-1"))));
        EXPECT_EQ(get, c.getFailure ? QString::fromLatin1(c.getFailure) : QStringLiteral("no failure"));
        EXPECT_EQ(failureOf(settings.create(UserSettingsEntity(QStringLiteral("sub-1")))), QString::fromLatin1(c.writeFailure));
        EXPECT_EQ(failureOf(settings.update(UserSettingsEntity(QStringLiteral("sub-1")))), QString::fromLatin1(c.writeFailure));
    }
    EXPECT_TRUE(reporter->reports.isEmpty()) << "reporting is the caller's";
    EXPECT_EQ(GraphQLResponseException({}).message(), QStringLiteral("GraphQL request failed."));
    EXPECT_FALSE(GraphQLResponseException({}).recoverySuggestion());
}

TEST_F(EntityGraphQLServiceTest, AnUpdateSendsOnlyTheFieldsThatAreSet)
{
    api->answer = [](const cloud::GraphQLRequestBase &request) {
        return answerWithData(request.variables().at("input"));
    };

    UserSettingsEntity::Fields pill;
    pill.desktopPillLocation = QStringLiteral("left");
    const UserSettingsEntity updated = runTask(settings.update(UserSettingsEntity(QStringLiteral("sub-1"), pill)));
    EXPECT_EQ(updated.desktopPillLocation(), QStringLiteral("left"));

    runTask(transcripts.update(DictationTranscriptEntity::fromJson(Json{{"id", "d-1"}, {"archived", true}})));
    runTask(templates.update(ReportTemplateEntity({.id = QStringLiteral("t-1"), .owner = QStringLiteral("sub-1"),
                                                   .displayName = QStringLiteral("SOAP")})));

    ASSERT_EQ(api->sent.size(), 3u);
    // The settings record is keyed by its owner: the owner is the key and stays.
    EXPECT_EQ(api->sent[0].request.variables().dump(),
              R"({"input":{"owner":"sub-1","desktop_pill_location":"left"},"condition":null})");
    // A record with its own id never sends its owner in an update.
    EXPECT_EQ(api->sent[1].request.variables().dump(), R"({"input":{"id":"d-1","archived":true},"condition":null})");
    EXPECT_EQ(api->sent[2].request.variables().dump(),
              R"({"input":{"id":"t-1","display_name":"SOAP"},"condition":null})");
    for (const auto &sent : api->sent) {
        EXPECT_EQ(sent.type, cloud::GraphQLRequestType::mutation);
        EXPECT_TRUE(sent.request.document().startsWith(QStringLiteral("mutation update")));
    }
}

TEST_F(EntityGraphQLServiceTest, QueryReadsEveryPageInOrder)
{
    const auto page = [](Json items, Json token) {
        return [items, token](const cloud::GraphQLRequestBase &) {
            return answerWithData(Json{{"items", items}, {"nextToken", token}});
        };
    };
    const Json a{{"id", "a"}, {"owner", "sub-1"}};
    const Json b{{"id", "b"}, {"owner", "sub-1"}};
    const Json c{{"id", "c"}, {"owner", "sub-1"}};
    // An empty first page that still has a token goes on to the next page.
    api->answers = {page(Json::array(), "t1"), page(Json::array({a, nullptr, Json{{"owner", "no id"}}, b}), "t2"),
                    page(Json::array({c}), nullptr)};

    const auto request = CustomModelQueries::listByIndex(api->provider, DictationTranscriptEntityModelType,
                                                         QStringLiteral("dictationsByOwner"),
                                                         QStringLiteral("byOwnerCreatedAt"), 25, QStringLiteral("sub-1"),
                                                         {.sortDirection = QStringLiteral("DESC")});
    const QList<DictationTranscriptEntity> all = runTask(transcripts.query(request));
    QStringList ids;
    for (const auto &record : all) {
        ids << record.id();
    }
    EXPECT_EQ(ids, (QStringList{"a", "b", "c"}));
    ASSERT_EQ(api->sent.size(), 3u);
    EXPECT_TRUE(api->sent[0].request.variables().at("nextToken").is_null());
    EXPECT_EQ(api->sent[1].request.variables().at("nextToken"), "t1");
    EXPECT_EQ(api->sent[2].request.variables().at("nextToken"), "t2");
    EXPECT_NE(api->sent[1].request.id(), api->sent[2].request.id());

    // A failing page fails the whole call.
    api->sent.clear();
    api->answers = {page(Json::array({a}), "t1"),
                    [](const cloud::GraphQLRequestBase &) { return answerWithErrors({QStringLiteral("Throttled")}); }};
    EXPECT_EQ(failureOf(transcripts.query(request)), QStringLiteral("GraphQLResponseException: Throttled"));
    api->answers = {page(Json::array({a}), "t1"), [](const cloud::GraphQLRequestBase &) { return cloud::RawGraphQLResponse{}; }};
    EXPECT_EQ(failureOf(transcripts.query(request)), QStringLiteral("ApiOperationException: Response data is null"));
}

TEST_F(EntityGraphQLServiceTest, AListThatNeverEndsFailsAtTheBoundAndIsReported)
{
    int served = 0;
    api->answer = [&](const cloud::GraphQLRequestBase &) {
        ++served;
        return answerWithData(Json{{"items", Json::array()}, {"nextToken", "again-" + std::to_string(served)}});
    };
    const auto request = CustomModelQueries::listByIndex(api->provider, ReportTemplateEntityModelType,
                                                         QStringLiteral("reportTemplateEntitiesByOwner"),
                                                         QStringLiteral("reportTemplateEntitiesByOwner"), 500,
                                                         QStringLiteral("sub-1"));
    const QString failure = failureOf(templates.query(request));
    EXPECT_EQ(failure, QStringLiteral("ApiOperationException: The list query reportTemplateEntitiesByOwner still had "
                                      "more pages after 1000 pages."));
    EXPECT_EQ(served, EntityGraphQLService<ReportTemplateEntity>::kMaxPages);
    ASSERT_EQ(reporter->reports.size(), 1);
    EXPECT_EQ(reporter->origins.front(), QStringLiteral("EntityGraphQLService"));
}

// ---- subscriptions ---------------------------------------------------------------------

class SubscriptionTest : public EntityGraphQLServiceTest {
protected:
    void SetUp() override
    {
        subscription = settings.subscribeOnUpdate().listen(
            [this](const cloud::GraphQLResponse<UserSettingsEntity> &event) { events.push_back(event); },
            [this](std::exception_ptr) { ++errorsSeen; }, [this] { ended = true; });
        ASSERT_EQ(api->subscriptions.size(), 1u);
    }

    test::FakeGraphQLApi::Subscription &latest() { return *api->subscriptions.back(); }

    // Fails the current client subscription, then checks that the next one starts exactly
    // `seconds` later.
    void expectRetryAfter(int seconds, const std::function<void()> &fail)
    {
        const std::size_t before = api->subscriptions.size();
        fail();
        clock.advance(std::chrono::seconds(seconds) - 1ms);
        EXPECT_EQ(api->subscriptions.size(), before) << "too early at " << seconds << " s";
        clock.advance(1ms);
        EXPECT_EQ(api->subscriptions.size(), before + 1) << "no resubscription after " << seconds << " s";
        EXPECT_TRUE(api->subscriptions[before - 1]->cancelled) << "the failed subscription is let go";
        EXPECT_TRUE(latest().listened);
    }

    StreamSubscription subscription;
    std::vector<cloud::GraphQLResponse<UserSettingsEntity>> events;
    int errorsSeen = 0;
    bool ended = false;
};

TEST_F(SubscriptionTest, SubscribesWithTheSelectionSetAndPassesEventsOn)
{
    EXPECT_EQ(latest().request.document(),
              QStringLiteral("subscription onUpdateUserSettingsEntity { onUpdateUserSettingsEntity { owner } }"));
    EXPECT_TRUE(latest().listened);

    latest().deliver(answerWithData(Json{{"owner", "sub-1"}}));
    // Errors beside data still carry the signal to read again.
    latest().deliver(answerWithErrors({QStringLiteral("Partial")}, Json{{"owner", "sub-1"}}));
    test::pumpPending();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].data->owner(), QStringLiteral("sub-1"));
    EXPECT_EQ(events[1].errors.size(), 1u);
    EXPECT_TRUE(reporter->reports.isEmpty());
}

TEST_F(SubscriptionTest, FailuresAreRetriedAfterGrowingDelaysUntilEstablished)
{
    for (const int seconds : {1, 2, 4, 8, 16, 30, 30}) {
        expectRetryAfter(seconds, [this] { latest().fail(); });
    }
    EXPECT_EQ(reporter->reports.size(), 7);
    EXPECT_EQ(reporter->origins.front(), QStringLiteral("EntityGraphQLService"));

    // Once the server confirms a subscription, the next failure is retried after 1 s.
    latest().established();
    expectRetryAfter(1, [this] { latest().fail(); });
    expectRetryAfter(2, [this] { latest().end(); });
    test::pumpPending();
    EXPECT_EQ(errorsSeen, 0) << "no error reaches the listener";
    EXPECT_FALSE(ended) << "the stream never ends by itself";
}

TEST_F(SubscriptionTest, AnErrorAndTheEndTogetherMakeOneRetry)
{
    expectRetryAfter(1, [this] {
        latest().fail();
        latest().end();
    });
    clock.advance(10s);
    EXPECT_EQ(api->subscriptions.size(), 2u);
    // The delay doubled once, not twice.
    expectRetryAfter(2, [this] { latest().fail(); });
    EXPECT_EQ(reporter->reports.size(), 2) << "the end is not reported";
}

TEST_F(SubscriptionTest, ARefusalWithoutDataIsHandledAsAnError)
{
    expectRetryAfter(1, [this] { latest().deliver(answerWithErrors({QStringLiteral("Unauthorized")})); });
    test::pumpPending();
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(reporter->reports.size(), 1);
    // The server's words may quote what was sent: the report names the kind only.
    EXPECT_EQ(reporter->reports.front(),
              QStringLiteral("EntityGraphQLService: The GraphQL API refused the request (1 error(s): unnamed)."));
}

TEST_F(SubscriptionTest, AClientThatCannotSubscribeIsRetriedToo)
{
    api->refuseSubscribing = 2;
    latest().fail();
    clock.advance(1s);
    EXPECT_EQ(api->refusedSubscriptions, 1);
    clock.advance(2s);
    EXPECT_EQ(api->refusedSubscriptions, 2);
    clock.advance(4s);
    EXPECT_EQ(api->subscriptions.size(), 2u);
    EXPECT_TRUE(latest().listened);
    EXPECT_EQ(reporter->reports.size(), 3);
}

TEST_F(SubscriptionTest, CancellingStopsEverything)
{
    latest().fail();
    EXPECT_GT(clock.pendingTimers(), 0u);
    subscription.cancel();
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the pending retry is stopped";
    EXPECT_TRUE(latest().cancelled);
    clock.advance(5min);
    EXPECT_EQ(api->subscriptions.size(), 1u) << "no resubscription after cancel";
}

TEST_F(SubscriptionTest, EachCallIsItsOwnStreamAndNothingStartsBeforeListening)
{
    Stream<cloud::GraphQLResponse<UserSettingsEntity>> created = settings.subscribeOnCreate();
    Stream<cloud::GraphQLResponse<UserSettingsEntity>> deleted = settings.subscribeOnDelete();
    EXPECT_EQ(api->subscriptions.size(), 1u) << "nothing is subscribed before a stream is listened to";
    StreamSubscription listening = deleted.listen([](const auto &) {});
    ASSERT_EQ(api->subscriptions.size(), 2u);
    EXPECT_TRUE(latest().listened);
    EXPECT_TRUE(latest().request.document().startsWith(QStringLiteral("subscription onDeleteUserSettingsEntity")));
    EXPECT_THROW(StreamSubscription second = deleted.listen([](const auto &) {}), StateError) << "one listener per stream";
}

} // namespace
} // namespace qv

#include "packages/common/features/dictation_history/dictation_transcript_repository.h"

#include "packages/common/services_graphql/test/fake_graphql_api.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::answerWithData;
using test::answerWithErrors;
using test::pumpPending;
using test::pumpUntil;
using test::runTask;

QCoro::Task<QString> userIdOnceReady(Completer<QString> ready)
{
    co_return co_await ready.future();
}

class DictationHistory : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock.setNow(DateTime::parse(u"2026-03-10T12:00:00Z").toTimePoint());
        userId.complete(QStringLiteral("sub-a"));
        api->answer = [this](const cloud::GraphQLRequestBase &request) { return serve(request); };
    }

    void TearDown() override
    {
        if (repository) {
            runTask(repository->dispose());
        }
    }

    // The back end's answer: the list one page of 25 at a time, creates and updates as stored.
    cloud::RawGraphQLResponse serve(const cloud::GraphQLRequestBase &request)
    {
        if (listFailures > 0 && request.document().contains(u"dictationsByOwner")) {
            --listFailures;
            return answerWithErrors({QStringLiteral("Unauthorized")});
        }
        if (request.document().contains(u"dictationsByOwner")) {
            ++listCalls;
            const Json &variables = request.variables();
            const int from = variables.contains("nextToken") && variables["nextToken"].is_string()
                                 ? std::stoi(variables["nextToken"].get<std::string>())
                                 : 0;
            Json items = Json::array();
            for (int i = from; i < std::min<int>(from + 25, static_cast<int>(stored.size())); ++i) {
                items.push_back(stored[i]);
            }
            const Json token = from + 25 < static_cast<int>(stored.size()) ? Json(std::to_string(from + 25)) : Json();
            return answerWithData(Json{{"items", items}, {"nextToken", token}});
        }
        const Json input = request.variables().value("input", Json::object());
        return answerWithData(input);
    }

    static Json record(const QString &id, const char *createdAt, bool archived = false)
    {
        Json json{{"id", id.toStdString()}, {"owner", "sub-a"}, {"createdAt", createdAt},
                  {"transcript", ("Text " + id).toStdString()}};
        if (archived) {
            json["archived"] = true;
        }
        return json;
    }

    void start()
    {
        Completer<QString> ready = userId;
        repository = DictationTranscriptRepository::create(
            dictationTranscriptEntityService({api, &clock, reporter}), [ready] { return userIdOnceReady(ready); }, clock,
            reporter);
        lists = repository->transcripts().listen([this](const QList<DictationTranscript> &list) { received.push_back(list); },
                                                 [this](std::exception_ptr error) { errors << describeError(error); });
        repository->initialize();
    }

    static QStringList idsOf(const QList<DictationTranscript> &list)
    {
        QStringList ids;
        for (const auto &item : list) {
            ids << item.id;
        }
        return ids;
    }

    test::FakeGraphQLApi::Subscription &subscription(const char *operation)
    {
        for (const auto &s : api->subscriptions) {
            if (s->request.document().contains(QLatin1String(operation))) {
                return *s;
            }
        }
        throw std::runtime_error("no such subscription");
    }

    std::shared_ptr<test::FakeGraphQLApi> api = std::make_shared<test::FakeGraphQLApi>();
    FakeClock clock;
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    Completer<QString> userId;
    std::vector<Json> stored;
    int listCalls = 0;
    int listFailures = 0;
    std::shared_ptr<DictationTranscriptRepository> repository;
    StreamSubscription lists;
    std::vector<QList<DictationTranscript>> received;
    QStringList errors;
};

TEST_F(DictationHistory, SixtyRecordsArriveAsOneListNewestFirstWithoutTheArchivedOnes)
{
    // Stored oldest first, one of them archived: the list still comes newest first.
    for (int i = 0; i < 61; ++i) {
        const QString createdAt = QStringLiteral("2026-03-0%1T%2:00:00Z").arg(1 + i / 24).arg(i % 24, 2, 10, QLatin1Char('0'));
        stored.push_back(record(QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0')), createdAt.toStdString().c_str(), i == 30));
    }
    start();

    ASSERT_TRUE(pumpUntil([&] { return !received.empty(); }));
    pumpPending();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(listCalls, 3);
    const QStringList ids = idsOf(received[0]);
    EXPECT_EQ(ids.size(), 60);
    EXPECT_EQ(ids.first(), QStringLiteral("r60"));
    EXPECT_EQ(ids.last(), QStringLiteral("r00"));
    EXPECT_FALSE(ids.contains(QStringLiteral("r30")));
    // The list request: the owner's index, newest first.
    const Json &variables = api->sent[0].request.variables();
    EXPECT_EQ(variables["queryField"], "sub-a");
    EXPECT_EQ(variables["sortDirection"], "DESC");
    EXPECT_EQ(variables["limit"], 25);
}

TEST_F(DictationHistory, AChangeDuringTheFirstLoadIsAppliedAfterIt)
{
    stored = {record(QStringLiteral("old"), "2026-03-10T10:00:00Z")};
    userId = Completer<QString>();
    start();
    pumpPending();
    ASSERT_EQ(api->subscriptions.size(), 2u);

    subscription("onCreate").deliver(answerWithData(record(QStringLiteral("new"), "2026-03-10T11:59:00Z")));
    pumpPending();
    EXPECT_TRUE(received.empty());

    userId.complete(QStringLiteral("sub-a"));
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(idsOf(received[0]), QStringList{QStringLiteral("old")});
    EXPECT_EQ(idsOf(received[1]), (QStringList{QStringLiteral("new"), QStringLiteral("old")}));
}

TEST_F(DictationHistory, ArchivedUpdatesRemoveAnEntryOthersChangeNothing)
{
    stored = {record(QStringLiteral("a"), "2026-03-10T10:00:00Z"), record(QStringLiteral("b"), "2026-03-10T09:00:00Z")};
    start();
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 1; }));

    subscription("onUpdate").deliver(answerWithData(record(QStringLiteral("a"), "2026-03-10T10:00:00Z")));
    pumpPending(10);
    EXPECT_EQ(received.size(), 1u);

    subscription("onUpdate").deliver(answerWithData(record(QStringLiteral("a"), "2026-03-10T10:00:00Z", true)));
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(idsOf(received[1]), QStringList{QStringLiteral("b")});
}

TEST_F(DictationHistory, AJustSavedEntryOutlivesARefreshForTenMinutes)
{
    stored = {record(QStringLiteral("a"), "2026-03-10T10:00:00Z")};
    start();
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 1; }));
    subscription("onCreate").deliver(answerWithData(record(QStringLiteral("fresh"), "2026-03-10T12:00:00Z")));
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 2; }));

    // The index does not list it yet: the refresh keeps it.
    clock.advance(30s);
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(idsOf(received[2]), (QStringList{QStringLiteral("fresh"), QStringLiteral("a")}));

    // Past ten minutes a refresh without it drops it.
    clock.advance(600s);
    ASSERT_TRUE(pumpUntil([&] { return idsOf(received.back()) == QStringList{QStringLiteral("a")}; }));
}

TEST_F(DictationHistory, AFailedLoadIsAnErrorOnTheListAndAFailedRefreshOnlyAReport)
{
    stored = {record(QStringLiteral("a"), "2026-03-10T10:00:00Z")};
    listFailures = 1;
    start();
    ASSERT_TRUE(pumpUntil([&] { return errors.size() == 1; }));
    EXPECT_TRUE(received.empty());

    runTask(repository->load());
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 1; }));

    listFailures = 1;
    clock.advance(30s);
    ASSERT_TRUE(pumpUntil([&] { return reporter->reports.size() == 1; }));
    EXPECT_EQ(errors.size(), 1);
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(DictationHistory, SavingCreatesAThirtyDayRecordAndDeletingArchivesIt)
{
    start();
    runTask(repository->saveTranscript(QStringLiteral("Befund unauffällig")));
    runTask(repository->deleteTranscript(QStringLiteral("r-9")));

    std::vector<Json> inputs;
    for (const auto &sent : api->sent) {
        if (sent.type == cloud::GraphQLRequestType::mutation) {
            inputs.push_back(sent.request.variables()["input"]);
        }
    }
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0]["owner"], "sub-a");
    EXPECT_EQ(inputs[0]["transcript"], "Befund unauffällig");
    EXPECT_EQ(inputs[0]["createdAt"], "2026-03-10T12:00:00.000000000Z");
    EXPECT_EQ(inputs[0]["expiresAt"], DateTime::parse(u"2026-04-09T12:00:00Z").epochSeconds());
    EXPECT_TRUE(inputs[0].value("archived", Json()).is_null());
    EXPECT_EQ(inputs[1], (Json{{"id", "r-9"}, {"archived", true}}));
}

TEST_F(DictationHistory, NothingArrivesAfterDispose)
{
    stored = {record(QStringLiteral("a"), "2026-03-10T10:00:00Z")};
    userId = Completer<QString>();
    start();
    bool done = false;
    StreamSubscription end = repository->transcripts().listen([](const auto &) {}, {}, [&] { done = true; });
    runTask(repository->dispose());
    userId.complete(QStringLiteral("sub-a"));
    pumpPending(20);
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(done);
    repository.reset();
}

} // namespace
} // namespace qv

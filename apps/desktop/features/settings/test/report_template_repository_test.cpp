// The template store against devcloud's GraphQL stand-in: the full load by the owner
// index, the refetch on create and update events, deletes, the refresh while a template
// is being generated, and its end.
#include "apps/desktop/features/settings/report/report_template_repository.h"
#include "packages/common/features/settings/test/settings_test_support.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using devcloud::GraphQLStandIn;
using test::pumpUntil;
using test::runTask;

class ReportTemplateRepositoryTest : public ::testing::Test {
protected:
    Json record(const std::string &id, std::optional<Clock::Duration> age, const char *status = "completed",
                bool archived = false) const
    {
        Json json{{"id", id}, {"owner", "sub-a"}, {"display_name", "Template " + id}, {"status", status},
                  {"archived", archived}};
        if (age) {
            json["createdAt"] = DateTime::fromTimePoint(clock.now() - *age).toString().toStdString();
        }
        return json;
    }

    void put(const Json &json) { backEnd.standIn.putRecord(GraphQLStandIn::Model::reportTemplate, json); }
    void announce(const char *event, const std::string &id)
    {
        backEnd.standIn.announce(GraphQLStandIn::Model::reportTemplate, QString::fromLatin1(event),
                                 Json{{"id", id}, {"owner", "sub-a"}});
    }
    // Takes a record out of the user's index (and out of reach of a read by id).
    void hide(const std::string &id)
    {
        Json moved = *backEnd.standIn.record(GraphQLStandIn::Model::reportTemplate, QString::fromStdString(id));
        moved["owner"] = "someone-else";
        put(moved);
    }

    std::unique_ptr<ReportTemplateRepository> start()
    {
        auto store = std::make_unique<ReportTemplateRepository>(
            reportTemplateEntityService({app.api, &clock, reporter}), test::userIdFrom(app.userId), clock, reporter);
        EXPECT_TRUE(pumpUntil([&] { return backEnd.standIn.activeSubscriptions() == 3; }));
        return store;
    }

    static QStringList names(const ReportTemplateRepository::Templates &templates)
    {
        QStringList result;
        for (const ReportTemplate &item : templates.value_or(QList<ReportTemplate>())) {
            result << item.displayName;
        }
        return result;
    }

    int listCalls() const { return int(backEnd.standIn.operations().count(QStringLiteral("reportTemplateEntitiesByOwner"))); }
    int getCalls() const { return int(backEnd.standIn.operations().count(QStringLiteral("getReportTemplateEntity"))); }

    FakeClock clock;
    test::GraphQLBackEnd backEnd{clock};
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    test::SignedInApp app{backEnd.endpoint(), QStringLiteral("token-laptop"), QStringLiteral("sub-a"), clock, reporter};
};

TEST_F(ReportTemplateRepositoryTest, AnEarlyListenerGetsNoneThenTheListNewestFirstWithoutArchived)
{
    put(record("old", 3h));
    put(record("undated", std::nullopt));
    put(record("new", 1h));
    put(record("gone", 30min, "completed", /*archived=*/true));

    auto store = std::make_unique<ReportTemplateRepository>(
        reportTemplateEntityService({app.api, &clock, reporter}), test::userIdFrom(app.userId), clock, reporter);
    QList<ReportTemplateRepository::Templates> seen;
    StreamSubscription listening = store->customTemplatesStream().listen(
        [&](const ReportTemplateRepository::Templates &templates) { seen << templates; });
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
    EXPECT_FALSE(seen[0].has_value()) << "nothing loaded yet";
    EXPECT_EQ(names(seen[1]), (QStringList{"Template new", "Template old", "Template undated"}));
    EXPECT_EQ(names(store->customTemplates()), names(seen[1]));

    // A later listener gets the latest list at once.
    QList<ReportTemplateRepository::Templates> late;
    StreamSubscription lateListening = store->customTemplatesStream().listen(
        [&](const ReportTemplateRepository::Templates &templates) { late << templates; });
    ASSERT_TRUE(pumpUntil([&] { return late.size() == 1; }));
    EXPECT_EQ(names(late[0]), names(seen[1]));

    // An event that brings in an archived record publishes the list without it. The
    // list may have come before the back end holds the subscriptions: an event announced
    // earlier would reach nobody.
    ASSERT_TRUE(pumpUntil([&] { return backEnd.standIn.activeSubscriptions() == 3; }));
    put(record("new", 1h, "completed", /*archived=*/true));
    announce("onUpdate", "new");
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(names(seen[2]), (QStringList{"Template old", "Template undated"}));
    EXPECT_TRUE(reporter->reports.isEmpty()) << reporter->reports.join(u'\n').toStdString();
}

TEST_F(ReportTemplateRepositoryTest, AFullLoadKeepsATemplateAnnouncedMomentsAgoAndDropsAnOlderOne)
{
    auto store = start();
    ASSERT_TRUE(pumpUntil([&] { return store->customTemplates().has_value(); }));

    // Announced, then not (yet) listed by the owner index.
    put(record("fresh", 2min));
    put(record("stale", 11min));
    announce("onCreate", "fresh");
    announce("onCreate", "stale");
    ASSERT_TRUE(pumpUntil([&] { return names(store->customTemplates()).size() == 2; }));
    hide("fresh");
    hide("stale");

    EXPECT_EQ(names(runTask(store->getTemplates())), (QStringList{"Template fresh"}));
    clock.advance(9min);
    EXPECT_TRUE(names(runTask(store->getTemplates())).isEmpty()) << "past ten minutes the load decides";
}

TEST_F(ReportTemplateRepositoryTest, AnUpdateWithNothingToReadRemovesAndADeleteRemovesWithoutARead)
{
    put(record("a", 2h));
    put(record("b", 1h));
    auto store = start();
    ASSERT_TRUE(pumpUntil([&] { return names(store->customTemplates()).size() == 2; }));

    // The read after the event finds no record.
    backEnd.standIn.injectFault({.kind = GraphQLStandIn::Fault::Kind::missingData,
                                 .operation = QStringLiteral("getReportTemplateEntity")});
    announce("onUpdate", "a");
    ASSERT_TRUE(pumpUntil([&] { return names(store->customTemplates()) == QStringList{"Template b"}; }));

    const int readsBefore = getCalls();
    const int listsBefore = listCalls();
    announce("onDelete", "b");
    ASSERT_TRUE(pumpUntil([&] { return names(store->customTemplates()).isEmpty(); }));
    EXPECT_EQ(getCalls(), readsBefore);
    EXPECT_EQ(listCalls(), listsBefore);
    EXPECT_TRUE(reporter->reports.isEmpty()) << reporter->reports.join(u'\n').toStdString();
}

TEST_F(ReportTemplateRepositoryTest, ReloadsEveryFifteenSecondsWhileATemplateIsBeingGenerated)
{
    put(record("a", 1h, "processing"));
    auto store = start();
    ASSERT_TRUE(pumpUntil([&] { return store->customTemplates().has_value(); }));
    EXPECT_TRUE(store->isRefreshingGenerating());
    const int first = listCalls();

    clock.advance(14s);
    test::pumpPending();
    EXPECT_EQ(listCalls(), first);
    clock.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return listCalls() == first + 1; }));

    // The last one finishes: the next load stops the refresh.
    put(record("a", 1h, "completed"));
    clock.advance(15s);
    ASSERT_TRUE(pumpUntil([&] { return !store->isRefreshingGenerating(); }));
    const int stopped = listCalls();
    clock.advance(60s);
    test::pumpPending();
    EXPECT_EQ(listCalls(), stopped);

    // A new one in its initial state starts it again.
    put(record("b", 1min, "initial"));
    announce("onCreate", "b");
    ASSERT_TRUE(pumpUntil([&] { return store->isRefreshingGenerating(); }));
    clock.advance(15s);
    ASSERT_TRUE(pumpUntil([&] { return listCalls() == stopped + 1; }));
}

TEST_F(ReportTemplateRepositoryTest, PublishesNothingAfterDispose)
{
    put(record("a", 1h, "processing"));
    auto store = start();
    // The first load may end before or after the subscriptions are up; listening once it
    // has ended gives exactly one value, the list.
    ASSERT_TRUE(pumpUntil([&] { return store->customTemplates().has_value(); }));
    QList<ReportTemplateRepository::Templates> seen;
    bool done = false;
    StreamSubscription listening = store->customTemplatesStream().listen(
        [&](const ReportTemplateRepository::Templates &templates) { seen << templates; }, {}, [&] { done = true; });
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 1; }));
    ASSERT_EQ(names(seen[0]), QStringList{"Template a"});

    store->dispose();
    EXPECT_FALSE(store->isRefreshingGenerating());
    put(record("b", 1min));
    announce("onCreate", "b");
    announce("onDelete", "a");
    clock.advance(60s);
    test::pumpPending();
    EXPECT_TRUE(done);
    EXPECT_EQ(seen.size(), 1);
}

TEST_F(ReportTemplateRepositoryTest, AFailedFirstLoadIsReportedAndLeavesNone)
{
    backEnd.standIn.injectFault({.operation = QStringLiteral("reportTemplateEntitiesByOwner")});
    auto store = start();
    ASSERT_TRUE(pumpUntil([&] { return !reporter->reports.isEmpty(); }));
    EXPECT_FALSE(store->customTemplates().has_value());
    EXPECT_TRUE(reporter->reports.first().contains(QStringLiteral("refused the request (1 error(s): DevCloudFault)")))
        << reporter->reports.first().toStdString();
}

// The app's first frame may open the settings before the cloud client is configured (or
// with one that never will be): subscribing then fails at once, and that must neither
// escape from the constructor nor stop the first load from being tried.
TEST_F(ReportTemplateRepositoryTest, AnUnconfiguredCloudClientIsReportedAndDoesNotThrow)
{
    const cloud::CloudClient unconfigured;
    auto api = std::make_shared<cloud::AppSyncGraphQLClient>(unconfigured, clock);
    std::unique_ptr<ReportTemplateRepository> store;
    ASSERT_NO_THROW(store = std::make_unique<ReportTemplateRepository>(reportTemplateEntityService({api, &clock, reporter}),
                                                                       test::userIdFrom(app.userId), clock, reporter));
    ASSERT_TRUE(pumpUntil([&] { return reporter->reports.size() == 2; })) << reporter->reports.join(u'\n').toStdString();
    for (const QString &report : reporter->reports) {
        EXPECT_TRUE(report.contains(QStringLiteral("not configured"))) << report.toStdString();
    }
    EXPECT_FALSE(store->customTemplates().has_value());
    store->dispose();
}

} // namespace
} // namespace qv

#include "tools/devcloud/graphql_stand_in.h"

#include "tools/devcloud/data_folder.h"
#include "tools/devcloud/test/server_fixture.h"

#include <QTemporaryDir>

#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

namespace qv::devcloud {
namespace {

using Model = GraphQLStandIn::Model;
using Fault = GraphQLStandIn::Fault;

// A document other than the expected one is refused, so this text has to stay as it is, including
// owner at both the start and the end.
const std::string kSettingsFields =
    "owner output_language default_report_template_id soap_templates { report_template_code is_selected } "
    "assistant_response_preferences { section_template_code writing_preferences } useful_user_insights name "
    "speciality additional_certifications organization has_opted_out_of_onboarding user_vocabulary { key term } "
    "text_snippets { id trigger text } desktop_onboarding_completed push_to_talk_shortcuts { macos windows "
    "web_macos web_windows } desktop_dictation_sounds_enabled desktop_pill_location desktop_microphone_ids "
    "soap_section_settings { section_template_code writing_style detail_level } createdAt updatedAt owner";
const std::string kTemplateFields =
    "id owner status structure_code display_name description type assistant_response_preferences { "
    "section_template_code writing_preferences } template_versions { id created_at created_by { id type } "
    "structure_code display_name description type assistant_response_preferences { section_template_code "
    "writing_preferences } } is_system_template source_file_s3 error_stack_trace archived createdAt updatedAt owner";

std::string settingsMutation(const std::string &verb)
{
    const std::string capital = verb == "create" ? "Create" : "Update";
    return "mutation " + verb + "UserSettingsEntity($input: " + capital
           + "UserSettingsEntityInput!, $condition:  ModelUserSettingsEntityConditionInput) { " + verb
           + "UserSettingsEntity(input: $input, condition: $condition) { " + kSettingsFields + " } }";
}

std::string settingsGet(const std::string &literal)
{
    return "query getUserSettingsEntity { getUserSettingsEntity(owner: " + literal + ") { " + kSettingsFields + " } }";
}

// Put together from kTemplateFields when the program starts, so it has to stay below that constant
// in this file.
const std::string kTemplateList =
    "query reportTemplateEntitiesByOwner($filter: ModelReportTemplateEntityFilterInput, $limit: Int, $nextToken: "
    "String, $queryField: String!) { reportTemplateEntitiesByOwner(filter: $filter, limit: $limit, nextToken: "
    "$nextToken, owner: $queryField) { items { " + kTemplateFields + " } nextToken } }";

// A null token asks for the first page; later calls pass the nextToken of the page before. The
// filter leaves out archived templates, and sortDirection is sent as null rather than omitted.
Json templateListVariables(const std::string &owner, int limit, Json token = nullptr)
{
    return Json{{"filter", {{"archived", {{"ne", true}}}}},
                {"limit", limit},
                {"nextToken", std::move(token)},
                {"queryField", owner},
                {"sortDirection", nullptr}};
}

class GraphQLStandInTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        test::ServerTest::SetUp();
        graphql.registerToken(QStringLiteral("token-a"), QStringLiteral("a"));
        graphql.registerToken(QStringLiteral("token-b"), QStringLiteral("b"));
    }

    // The token goes into the header bare, without a scheme in front. Calls that name no token act
    // as owner "a".
    test::ClientReply post(const std::string &document, const Json &variables, const QByteArray &token = "token-a")
    {
        return call("POST", QStringLiteral("/graphql"),
                    QByteArray::fromStdString(Json{{"query", document}, {"variables", variables}}.dump()),
                    {{"Authorization", token}, {"Content-Type", "application/json"}});
    }

    // The first error's message, or the empty text.
    static std::string firstError(const test::ClientReply &reply)
    {
        // The body is const, and operator[] on a const Json needs the key to exist. That is why
        // contains() is asked first.
        const Json body = reply.json();
        return body.contains("errors") ? body["errors"][0].value("message", "") : "";
    }

    GraphQLStandIn graphql{server};
};

TEST_F(GraphQLStandInTest, CallsNeedATokenItKnows)
{
    // No token, an unknown one, and a known one behind "Bearer ": the header has to equal the
    // token exactly.
    for (const QByteArray &token : {QByteArray(), QByteArray("token-x"), QByteArray("Bearer token-a")}) {
        SCOPED_TRACE(token.toStdString());
        const auto reply = post(settingsGet("\"a\""), Json{{"owner", "a"}}, token);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.json()["errors"][0]["errorType"], "UnauthorizedException");
    }
    // A lookup takes the place of the registered tokens rather than adding to them: "token-a",
    // known in SetUp(), is refused from here on.
    graphql.setOwnerLookup([](const QString &token) -> std::optional<QString> {
        return token == u"issued" ? std::optional<QString>(QStringLiteral("a")) : std::nullopt;
    });
    // No settings were created for "a", yet the status is 200. A missing record is an answer with
    // null data, not a failed call.
    EXPECT_EQ(post(settingsGet("\"a\""), Json{{"owner", "a"}}, "issued").status, 200);
    EXPECT_EQ(post(settingsGet("\"a\""), Json{{"owner", "a"}}, "token-a").status, 401);
}

TEST_F(GraphQLStandInTest, KeepsEachOwnersSettingsAndUpdatesThemPartially)
{
    // A create may hold null, here for the name, while the update further down is refused for it.
    // It also leaves the condition out, whereas the updates send it as null.
    auto reply = post(settingsMutation("create"), Json{{"input", {{"owner", "a"}, {"output_language", "de_CH"}, {"name", nullptr}}}});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const Json created = reply.json()["data"]["createUserSettingsEntity"];
    EXPECT_EQ(created["owner"], "a");
    EXPECT_EQ(created["output_language"], "de_CH");
    EXPECT_TRUE(created["createdAt"].is_string()) << "the server keeps the timestamps";
    // An owner has one settings record, so a second create fails instead of replacing the first.
    EXPECT_EQ(post(settingsMutation("create"), Json{{"input", {{"owner", "a"}}}}).json()["errors"][0]["message"],
              "The conditional request failed");

    reply = post(settingsMutation("update"),
                 Json{{"input", {{"owner", "a"}, {"desktop_pill_location", "left"}}}, {"condition", nullptr}});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.json()["data"]["updateUserSettingsEntity"]["output_language"], "de_CH") << "untouched fields stay";
    // Looks into the store itself, where settings are found by their owner, to show that the
    // update was kept and not just echoed.
    EXPECT_EQ(graphql.record(Model::userSettings, QStringLiteral("a"))->at("desktop_pill_location"), "left");

    // A null in an update would clear a field: the app never sends one.
    reply = post(settingsMutation("update"), Json{{"input", {{"owner", "a"}, {"name", nullptr}}}, {"condition", nullptr}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(firstError(reply).find("holds null for \"name\""), std::string::npos) << firstError(reply);

    // Another owner sees nothing of it.
    reply = post(settingsGet("\"a\""), Json{{"owner", "a"}}, "token-b");
    EXPECT_EQ(reply.json()["data"]["getUserSettingsEntity"], nullptr);
    EXPECT_EQ(reply.json()["errors"][0]["errorType"], "Unauthorized");
    reply = post(settingsMutation("update"), Json{{"input", {{"owner", "a"}, {"name", "X"}}}, {"condition", nullptr}}, "token-b");
    EXPECT_EQ(reply.json()["errors"][0]["errorType"], "Unauthorized");
    // Null data again, but for another reason: "b" may read this record, and there is none.
    EXPECT_EQ(post(settingsGet("\"b\""), Json{{"owner", "b"}}, "token-b").json()["data"]["getUserSettingsEntity"], nullptr);
}

TEST_F(GraphQLStandInTest, TheInlineOwnerMustBeAnEscapedLiteralOfTheVariable)
{
    // This owner has three characters: the letter q, a double quote and a backslash. Both of the
    // last two need an escape inside a GraphQL string.
    graphql.registerToken(QStringLiteral("token-q"), QStringLiteral("q\"\\"));
    ASSERT_EQ(post(settingsMutation("create"), Json{{"input", {{"owner", "q\"\\"}}}}, "token-q").status, 200);
    const auto reply = post(settingsGet(R"("q\"\\")"), Json{{"owner", "q\"\\"}}, "token-q");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.json()["data"]["getUserSettingsEntity"]["owner"], "q\"\\");

    // In turn: the owner put between quotes without escapes, a proper literal that names someone
    // other than the variable does, and a bare word without quotes.
    for (const std::string &literal : {std::string("\"q\"\\\""), std::string("\"other\""), std::string("q")}) {
        SCOPED_TRACE(literal);
        EXPECT_EQ(post(settingsGet(literal), Json{{"owner", "q\"\\"}}, "token-q").status, 400);
    }
}

TEST_F(GraphQLStandInTest, RefusesWhatTheAppDoesNotSend)
{
    // The error is a part of the expected message, searched for in the first error of the answer.
    struct Case {
        const char *name;
        std::string document;
        Json variables;
        const char *error;
    };
    // Each row is refused with status 400 before anything is stored. A create takes no condition
    // at all, not even the null that an update carries, and timestamps such as updatedAt belong to
    // the server.
    const Case cases[] = {
        {"unknown operation", "query listUserSettingsEntities { listUserSettingsEntities { items { owner } } }",
         Json::object(), "no answer for the operation listUserSettingsEntities"},
        {"one blank too few", "mutation createUserSettingsEntity($input: CreateUserSettingsEntityInput!, $condition: "
                              "ModelUserSettingsEntityConditionInput) { createUserSettingsEntity(input: $input, condition: "
                              "$condition) { owner } }",
         Json{{"input", {{"owner", "a"}}}}, "is not the expected one"},
        {"a field the server keeps", settingsMutation("create"), Json{{"input", {{"owner", "a"}, {"updatedAt", "x"}}}},
         "may not hold \"updatedAt\""},
        {"a condition on create", settingsMutation("create"), Json{{"input", {{"owner", "a"}}}, {"condition", nullptr}},
         "must be exactly {input}"},
        {"a list without its filter", kTemplateList,
         Json{{"filter", nullptr}, {"limit", 500}, {"nextToken", nullptr}, {"queryField", "a"}, {"sortDirection", nullptr}},
         "takes the filter"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = post(c.document, c.variables);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json()["errors"][0]["errorType"], "ValidationError");
        EXPECT_NE(firstError(reply).find(c.error), std::string::npos) << firstError(reply);
    }
    // One count after the loop covers all rows, since a create let through in any of them would
    // have left a record.
    EXPECT_EQ(graphql.recordCount(Model::userSettings), 0);
}

// Kept in a data folder, the records outlive a restart: created, updated and deleted
// as the last life left them, in the order they were first stored.
TEST_F(GraphQLStandInTest, KeptRecordsOutliveARestart)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // The folder is set before the first write, so everything this test stores goes through it.
    graphql.keepIn(std::make_shared<DataFolder>(root.path()));
    ASSERT_EQ(post(settingsMutation("create"), Json{{"input", {{"owner", "a"}, {"output_language", "de_CH"}}}}).status, 200);
    ASSERT_EQ(post(settingsMutation("update"),
                   Json{{"input", {{"owner", "a"}, {"desktop_pill_location", "left"}}}, {"condition", nullptr}})
                  .status,
              200);
    for (const char *id : {"t2", "t1", "t3"}) {
        graphql.putRecord(Model::reportTemplate, Json{{"id", id}, {"owner", "a"}});
    }
    ASSERT_TRUE(graphql.deleteRecord(Model::reportTemplate, QStringLiteral("t1")));

    DevCloudServer again(clock);
    GraphQLStandIn restarted(again);
    restarted.keepIn(std::make_shared<DataFolder>(root.path()));
    EXPECT_EQ(restarted.record(Model::userSettings, QStringLiteral("a")), graphql.record(Model::userSettings, QStringLiteral("a")));
    EXPECT_EQ(restarted.record(Model::userSettings, QStringLiteral("a"))->at("desktop_pill_location"), "left");
    EXPECT_EQ(restarted.recordCount(Model::reportTemplate), 2);
    EXPECT_FALSE(restarted.record(Model::reportTemplate, QStringLiteral("t1")));
    const std::optional<Json> saved = DataFolder(root.path()).load(QStringLiteral("records"));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["ReportTemplateEntity"][0]["id"], "t2");
    EXPECT_EQ((*saved)["ReportTemplateEntity"][1]["id"], "t3");
}

TEST_F(GraphQLStandInTest, ListsPageByPageAndFiltersAfterTheLimit)
{
    // The templates t0 and t1 are archived; t2, t3 and t4 are not.
    for (int i = 0; i < 5; ++i) {
        graphql.putRecord(Model::reportTemplate,
                          Json{{"id", "t" + std::to_string(i)}, {"owner", "a"}, {"archived", i < 2}});
    }
    graphql.putRecord(Model::reportTemplate, Json{{"id", "theirs"}, {"owner", "b"}});

    QStringList ids;
    Json token = nullptr;
    int pages = 0;
    // The limit counts records before the filter drops any. With a limit of 2 the first page
    // covers t0 and t1 and comes back empty, the second brings t2 and t3, and the third brings t4
    // and a null token. A client must therefore go on until the token is null, not stop at an
    // empty page.
    do {
        const auto reply = post(kTemplateList, templateListVariables("a", 2, token));
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        const Json page = reply.json()["data"]["reportTemplateEntitiesByOwner"];
        if (pages == 0) {
            EXPECT_TRUE(page["items"].empty()) << "the first two are archived: an empty page that goes on";
            EXPECT_TRUE(page["nextToken"].is_string());
        }
        for (const Json &item : page["items"]) {
            ids << fromStd(item["id"].get<std::string>());
        }
        token = page["nextToken"];
        ++pages;
    } while (!token.is_null() && pages < 10);
    EXPECT_EQ(ids, (QStringList{"t2", "t3", "t4"}));
    EXPECT_EQ(pages, 3);

    EXPECT_EQ(post(kTemplateList, templateListVariables("b", 2), "token-a").json()["errors"][0]["errorType"], "Unauthorized");
    EXPECT_EQ(post(kTemplateList, templateListVariables("a", 2, "bogus")).json()["errors"][0]["message"], "Invalid nextToken");
}

TEST_F(GraphQLStandInTest, FaultsAreAnsweredAsScripted)
{
    // A fault with an operation waits for that operation and is spent after one use unless times
    // says otherwise. The fault for endless pages names none, and the settings calls made first do
    // not use it up.
    graphql.injectFault({.kind = Fault::Kind::graphQLErrors, .operation = QStringLiteral("getUserSettingsEntity"),
                         .message = QStringLiteral("Resource not found"), .errorType = QStringLiteral("NotFound")});
    graphql.injectFault({.kind = Fault::Kind::missingData, .operation = QStringLiteral("createUserSettingsEntity")});
    graphql.injectFault({.kind = Fault::Kind::endlessPages, .times = 2});

    EXPECT_EQ(post(settingsGet("\"a\""), Json{{"owner", "a"}}).json(),
              (Json{{"data", {{"getUserSettingsEntity", nullptr}}},
                    {"errors", {{{"errorType", "NotFound"}, {"message", "Resource not found"}}}}}));
    EXPECT_EQ(post(settingsGet("\"a\""), Json{{"owner", "a"}}).json()["errors"], nullptr) << "once only";
    // Null data and no errors at all, which a client cannot notice by looking for errors alone.
    EXPECT_EQ(post(settingsMutation("create"), Json{{"input", {{"owner", "a"}}}}).json(), (Json{{"data", nullptr}}));

    // No template is stored in this test, so the tokens for further pages come from the fault.
    // They differ from call to call, so a client cannot recognise the endless list by a repeated
    // token.
    const Json first = post(kTemplateList, templateListVariables("a", 500)).json()["data"]["reportTemplateEntitiesByOwner"];
    const Json second = post(kTemplateList, templateListVariables("a", 500, first["nextToken"])).json()["data"]["reportTemplateEntitiesByOwner"];
    EXPECT_TRUE(first["nextToken"].is_string());
    EXPECT_TRUE(second["nextToken"].is_string());
    EXPECT_NE(first["nextToken"], second["nextToken"]);
    // Calls answered by a fault are recorded as operations too.
    EXPECT_EQ(graphql.operations().count(QStringLiteral("reportTemplateEntitiesByOwner")), 2);
}

// ---- realtime --------------------------------------------------------------------------

class RealtimeStandInTest : public GraphQLStandInTest {
protected:
    // One realtime connection with all it has received so far, in the order of arrival. Nothing is
    // taken out of the list when a test looks at it.
    struct Client {
        std::unique_ptr<QWebSocket> socket = std::make_unique<QWebSocket>();
        QList<Json> received;
        bool closed = false;

        QList<Json> ofType(const char *type) const
        {
            QList<Json> found;
            for (const Json &message : received) {
                if (message.value("type", "") == type) {
                    found.append(message);
                }
            }
            return found;
        }
        void send(const Json &message) { socket->sendTextMessage(fromStd(message.dump())); }
    };

    // Opens the socket and sends connection_init, but does not wait for the answer. An unknown
    // token gets this far as well, so the caller waits for connection_ack or connection_error.
    std::unique_ptr<Client> connect(const std::string &token)
    {
        // The handlers keep the plain pointer, which stays valid when the unique_ptr is handed to
        // the caller. The client must live as long as its socket can still report something.
        auto client = std::make_unique<Client>();
        Client *raw = client.get();
        QObject::connect(raw->socket.get(), &QWebSocket::textMessageReceived,
                         [raw](const QString &text) { raw->received.append(Json::parse(text.toStdString())); });
        QObject::connect(raw->socket.get(), &QWebSocket::disconnected, [raw] { raw->closed = true; });
        QUrl url = server.webSocketUrl(QStringLiteral("/graphql/realtime"));
        // The authorisation travels in the URL as base64 of a JSON object. Base64 can contain "+",
        // "/" and "=", which mean something else in a query, hence the percent-encoding on top.
        const Json header{{"Authorization", token}, {"host", toStd(QStringLiteral("127.0.0.1:%1").arg(server.port()))}};
        url.setQuery(QStringLiteral("header=")
                     + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(QByteArray::fromStdString(header.dump()).toBase64())))
                     + QStringLiteral("&payload=e30="));
        QWebSocketHandshakeOptions options;
        options.setSubprotocols({QStringLiteral("graphql-ws")});
        raw->socket->open(QNetworkRequest(url), options);
        EXPECT_TRUE(qv::test::pumpUntil([raw] { return raw->socket->state() == QAbstractSocket::ConnectedState; }));
        // A message can go out once the socket is connected, so this has to follow the wait above.
        raw->send(Json{{"type", "connection_init"}});
        return client;
    }

    // Each start carries its own authorisation, which lets a test send a token other than that of
    // the connection. The query and its variables are a JSON text inside the JSON message, so they
    // are dumped twice.
    void start(Client &client, const std::string &id, const std::string &document, const std::string &token)
    {
        const Json data{{"query", document}, {"variables", Json::object()}};
        client.send(Json{{"id", id},
                         {"payload",
                          {{"data", data.dump()},
                           {"extensions",
                            {{"authorization",
                              {{"Authorization", token}, {"host", toStd(QStringLiteral("127.0.0.1:%1").arg(server.port()))}}}}}}},
                         {"type", "start"}});
    }

    // The count covers everything received since the connection was opened, not just what is new.
    // After one "data" message, waiting for the next one needs a count of 2.
    static bool waitFor(const Client &client, const char *type, qsizetype count = 1)
    {
        return qv::test::pumpUntil([&] { return client.ofType(type).size() >= count; });
    }
};

// Selects the owner alone, so a pushed change carries that field whatever else was updated.
const std::string kOnUpdateSettings = "subscription onUpdateUserSettingsEntity { onUpdateUserSettingsEntity { owner } }";

TEST_F(RealtimeStandInTest, PushesChangesToTheSubscribersOfTheSameOwner)
{
    ASSERT_EQ(post(settingsMutation("create"), Json{{"input", {{"owner", "a"}}}}).status, 200);
    auto mine = connect("token-a");
    auto theirs = connect("token-b");
    ASSERT_TRUE(waitFor(*mine, "connection_ack"));
    ASSERT_TRUE(waitFor(*theirs, "connection_ack"));
    EXPECT_EQ(mine->ofType("connection_ack").front()["payload"]["connectionTimeoutMs"], 300000);
    start(*mine, "s1", kOnUpdateSettings, "token-a");
    start(*theirs, "s2", kOnUpdateSettings, "token-b");
    // The update must not be sent before both subscriptions are acknowledged, or it could come too
    // early to be pushed.
    ASSERT_TRUE(waitFor(*mine, "start_ack"));
    ASSERT_TRUE(waitFor(*theirs, "start_ack"));
    EXPECT_EQ(graphql.activeSubscriptions(), 2);

    ASSERT_EQ(post(settingsMutation("update"), Json{{"input", {{"owner", "a"}, {"name", "Dr. A"}}}, {"condition", nullptr}}).status, 200);
    ASSERT_TRUE(waitFor(*mine, "data"));
    // The update changed the name, but the message holds just the selected owner, under the id
    // that the client chose in its start.
    EXPECT_EQ(mine->ofType("data").front(),
              (Json{{"type", "data"}, {"id", "s1"}, {"payload", {{"data", {{"onUpdateUserSettingsEntity", {{"owner", "a"}}}}}}}}));

    mine->send(Json{{"type", "stop"}, {"id", "s1"}});
    ASSERT_TRUE(waitFor(*mine, "complete"));
    ASSERT_EQ(post(settingsMutation("update"), Json{{"input", {{"owner", "a"}, {"name", "Dr. B"}}}, {"condition", nullptr}}).status, 200);
    // That nothing arrives cannot be waited for as a condition. Pumping for a moment gives a
    // wrongly sent message the chance to show up before the counts are checked.
    qv::test::pumpPending(20);
    EXPECT_EQ(mine->ofType("data").size(), 1) << "nothing after stop";
    EXPECT_TRUE(theirs->ofType("data").isEmpty()) << "another owner's change is not theirs to see";

    // The realtime clock: keep-alives on the server's clock.
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(waitFor(*theirs, "ka"));
}

TEST_F(RealtimeStandInTest, RefusesStartsItCannotAnswer)
{
    // The fault names no operation and is used up by the first start below. The other two are
    // refused for reasons of their own.
    graphql.injectFault({.kind = Fault::Kind::refuseSubscription, .message = QStringLiteral("Subscriptions are paused")});
    auto client = connect("token-a");
    ASSERT_TRUE(waitFor(*client, "connection_ack"));
    start(*client, "refused", kOnUpdateSettings, "token-a");
    // The token is a known one, but it belongs to "b" while the connection was opened for "a".
    start(*client, "foreign", kOnUpdateSettings, "token-b");
    // Selects name where the expected document selects owner.
    start(*client, "unknown", "subscription onUpdateUserSettingsEntity { onUpdateUserSettingsEntity { name } }", "token-a");
    // Waits for all three errors, because the checks below go by their position, which is the
    // order of the starts.
    ASSERT_TRUE(waitFor(*client, "error", 3));
    const auto errors = client->ofType("error");
    EXPECT_EQ(errors[0]["id"], "refused");
    EXPECT_EQ(errors[0]["payload"]["errors"][0]["message"], "Subscriptions are paused");
    EXPECT_EQ(errors[1]["payload"]["errors"][0]["errorType"], "UnauthorizedException");
    EXPECT_EQ(errors[2]["payload"]["errors"][0]["errorType"], "ValidationError");
    EXPECT_EQ(graphql.activeSubscriptions(), 0);

    // The upgrade itself succeeds for an unknown token. The refusal follows as a message, and
    // after it the server closes the connection.
    auto stranger = connect("token-x");
    ASSERT_TRUE(waitFor(*stranger, "connection_error"));
    EXPECT_TRUE(qv::test::pumpUntil([&] { return stranger->closed; }));

    graphql.dropRealtimeConnections();
    EXPECT_TRUE(qv::test::pumpUntil([&] { return client->closed; }));
    EXPECT_EQ(graphql.realtimeConnections(), 0);
}

TEST_F(RealtimeStandInTest, TheUpgradeMustCarryTheAuthorisationAndTheSubprotocol)
{
    struct Case {
        const char *name;
        QString query;
        QStringList subprotocols;
    };
    // Encoded in the same way as in connect(), which cannot be used here because it sends a
    // complete and correct upgrade.
    const QString header = QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(
        QByteArray::fromStdString(Json{{"Authorization", "token-a"},
                                       {"host", toStd(QStringLiteral("127.0.0.1:%1").arg(server.port()))}}
                                      .dump())
            .toBase64())));
    // Each row leaves out or changes one thing and keeps the rest correct. The last one differs
    // from the accepted payload by the missing "=" at the end.
    const Case cases[] = {
        {"no subprotocol", QStringLiteral("header=%1&payload=e30=").arg(header), {}},
        {"no header", QStringLiteral("payload=e30="), {QStringLiteral("graphql-ws")}},
        {"another payload", QStringLiteral("header=%1&payload=e30").arg(header), {QStringLiteral("graphql-ws")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWebSocket socket;
        bool failed = false;
        // QWebSocket has a getter and a signal that are both called error, and the overload picks
        // the signal.
        QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [&] { failed = true; });
        QUrl url = server.webSocketUrl(QStringLiteral("/graphql/realtime"));
        url.setQuery(c.query);
        QWebSocketHandshakeOptions options;
        options.setSubprotocols(c.subprotocols);
        socket.open(QNetworkRequest(url), options);
        // Waits for either outcome, so an upgrade that is wrongly accepted shows at the next check
        // instead of as a wait that ran out.
        ASSERT_TRUE(qv::test::pumpUntil([&] { return failed || socket.state() == QAbstractSocket::ConnectedState; }));
        EXPECT_TRUE(failed);
    }
}

} // namespace
} // namespace qv::devcloud

/*
 * Drives SubscriptionStateMachine over real web sockets against a DevCloudServer, with the test
 * itself playing the server's part. The fixture's route handler records each accepted socket as a
 * ServerEnd in `ends`; a test waits there for a client message, sends the reply, and checks what
 * reached a Delivered record. A subscription goes through connection_init, connection_ack, start
 * and start_ack before its data, error or complete messages. Two things move a test along:
 * pumpUntil lets network traffic through, and clock.advance passes the time for timeouts and retry
 * delays.
 */
#include "packages/cloud_client/api/subscription_state_machine.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/test/cloud_test_support.h"
#include "runtime/async/fake_clock.h"
#include "tools/devcloud/dev_cloud_server.h"

#include <QPointer>
#include <QUrlQuery>
#include <QWebSocket>

#include <gtest/gtest.h>

namespace qv::cloud {
namespace {

using namespace std::chrono_literals;
using qv::test::pumpUntil;

// What one subscription stream delivered.
struct Delivered {
    QList<RawGraphQLResponse> events;
    QStringList errors;
    // Set by the stream's done callback, which follows a server's end or an error but not the
    // listener's own cancel.
    bool done = false;
    // A count rather than a flag, so that a callback made twice would fail the checks for exactly
    // 1.
    int established = 0;
};

// The server's end of one realtime connection.
struct ServerEnd {
    // Does not keep the socket alive: it turns null once the socket is destroyed, so send() may be
    // used only while the connection still exists.
    QPointer<QWebSocket> socket;
    devcloud::HttpRequest upgrade;
    QString subprotocol;
    QList<Json> received;
    bool closed = false;

    void send(const Json &message) const { socket->sendTextMessage(fromStd(message.dump())); }
    // Copies the matching messages in the order they arrived. A message without a type is treated
    // as having an empty one, so it matches none of the types asked for here.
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
};

class SubscriptionStateMachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, which is why the tests ask server.port() or
        // server.url() instead of using a fixed address.
        ASSERT_TRUE(server.listen(0));
        devcloud::DevCloudServer::WebSocketRoute route;
        route.subprotocols = {QStringLiteral("graphql-ws")};
        // Runs for each upgrade request, before a socket exists. The attempt is counted before it
        // may be refused, so `upgradeAttempts` includes the refused ones: with refuseUpgrades at
        // 2, attempts 1 and 2 get a 503 and attempt 3 goes through.
        route.check = [this](const devcloud::HttpRequest &) {
            ++upgradeAttempts;
            if (refuseUpgrades > 0) {
                --refuseUpgrades;
                throw devcloud::HttpError(503, "Busy.");
            }
        };
        route.handler = [this](QWebSocket *socket, const devcloud::HttpRequest &request) {
            auto end = std::make_shared<ServerEnd>();
            end->socket = socket;
            end->upgrade = request;
            end->subprotocol = socket->subprotocol();
            // The socket's slots share the record: the server may close the socket after
            // the fixture let go of `ends`.
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [end](const QString &text) { end->received.append(Json::parse(text.toStdString())); });
            QObject::connect(socket, &QWebSocket::disconnected, socket, [end] { end->closed = true; });
            ends.append(end);
        };
        server.addWebSocketRoute(QStringLiteral("/graphql/realtime"), route);
        // Without a random part the retry delays are exact to the millisecond, which the 199 ms
        // and 399 ms steps of the retry test depend on.
        options.retryRandomizationFactor = 0;
        // The settings are built from the fixture's members at each call, not once in SetUp. Tests
        // rely on this when they change `options` or put in a `renewal` later.
        machine = SubscriptionStateMachine::create(clock, [this] {
            return RealtimeConnectionSettings{server.url(QStringLiteral("/graphql")), tokens, options, renewal};
        });
    }

    GraphQLRequestBase request(const QString &operation = QStringLiteral("onUpdateX")) const
    {
        // Both %1 places take the same name, so the operation and its single field match:
        // "onUpdateX" gives "subscription onUpdateX { onUpdateX { owner } }".
        return GraphQLRequestBase(QStringLiteral("subscription %1 { %1 { owner } }").arg(operation),
                                  std::make_shared<const Json>(Json::object()), operation);
    }

    // Subscribes and listens, recording what arrives.
    StreamSubscription listen(Delivered &delivered, const QString &operation = QStringLiteral("onUpdateX"))
    {
        // The callbacks hold `delivered` by reference, so the record must outlive them; the tests
        // declare it ahead of the subscription for that reason.
        Stream<RawGraphQLResponse> stream = machine->subscribe(request(operation), [&delivered] { ++delivered.established; });
        return stream.listen([&delivered](const RawGraphQLResponse &event) { delivered.events.append(event); },
                             [&delivered](std::exception_ptr error) { delivered.errors << describeError(error); },
                             [&delivered] { delivered.done = true; });
    }

    // Waits until socket number `end`, counted from 0, has received at least `count` messages of
    // this type. The size of `ends` is tested first because the socket may not have been accepted
    // yet.
    bool waitFor(const char *type, qsizetype count = 1, int end = 0)
    {
        return pumpUntil([&] { return ends.size() > end && ends[end]->ofType(type).size() >= count; });
    }

    // Acknowledges the connection and confirms every start received so far.
    void acknowledgeAndConfirm(int timeoutMs = 300'000, qsizetype starts = 1)
    {
        // Meant for a fixture with one socket in `ends`: waitFor looks at the first socket, while
        // the replies go to the last. `starts` has to be the number of subscriptions listening,
        // since a start that arrives after the loop below gets no start_ack.
        ASSERT_TRUE(waitFor("connection_init"));
        ends.back()->send({{"type", "connection_ack"}, {"payload", {{"connectionTimeoutMs", timeoutMs}}}});
        ASSERT_TRUE(waitFor("start", starts));
        for (const Json &start : ends.back()->ofType("start")) {
            ends.back()->send({{"type", "start_ack"}, {"id", start.at("id")}});
        }
    }

    // The declaration order matters. `server` is constructed with a reference to `clock`, so the
    // clock must come first; members are destroyed in reverse, so the fixture lets go of `machine`
    // before the server and the clock go away.
    FakeClock clock;
    devcloud::DevCloudServer server{clock};
    std::shared_ptr<test::FakeTokenProvider> tokens = std::make_shared<test::FakeTokenProvider>();
    // Null unless a test sets it, so the other tests run without session renewal.
    std::shared_ptr<test::FakeSessionRenewal> renewal;
    SubscriptionOptions options;
    std::shared_ptr<SubscriptionStateMachine> machine;
    // Accepted sockets in the order they were opened. A refused upgrade leaves no entry, so after
    // two refusals the third attempt is still ends[0].
    QList<std::shared_ptr<ServerEnd>> ends;
    int upgradeAttempts = 0;
    // How many of the coming upgrades get a 503; the route's check counts it down to 0.
    int refuseUpgrades = 0;
};

TEST_F(SubscriptionStateMachineTest, ConnectsStartsDeliversAndStops)
{
    // This stream is never listened to. Subscribing alone must neither open a socket nor ask for a
    // token, which the two checks below confirm.
    Stream<RawGraphQLResponse> stream = machine->subscribe(request(), [] {});
    qv::test::pumpPending();
    EXPECT_TRUE(ends.isEmpty()) << "nothing is sent before the stream is listened to";
    EXPECT_EQ(tokens->calls, 0);

    Delivered delivered;
    StreamSubscription subscription = listen(delivered);
    ASSERT_TRUE(waitFor("connection_init"));
    const ServerEnd &end = *ends.front();
    EXPECT_EQ(end.subprotocol, QStringLiteral("graphql-ws"));
    EXPECT_EQ(end.upgrade.path, QStringLiteral("/graphql/realtime"));
    // The credentials travel in the URL of the upgrade: `header` is Base64 of a JSON object with
    // the token and the host. The host includes the port the server was given.
    const QByteArray header = QByteArray::fromBase64(end.upgrade.query.queryItemValue("header", QUrl::FullyDecoded).toLatin1());
    EXPECT_EQ(Json::parse(header.toStdString()),
              (Json{{"Authorization", "token-1"}, {"host", toStd(QStringLiteral("127.0.0.1:%1").arg(server.port()))}}));
    EXPECT_EQ(end.upgrade.query.queryItemValue("payload", QUrl::FullyDecoded), QStringLiteral("e30="));
    EXPECT_EQ(machine->connectionState(), SubscriptionStateMachine::ConnectionState::awaitingAck);
    EXPECT_TRUE(end.ofType("start").isEmpty()) << "subscriptions start once the connection is acknowledged";

    end.send({{"type", "connection_ack"}, {"payload", {{"connectionTimeoutMs", 300000}}}});
    ASSERT_TRUE(waitFor("start"));
    // Taken as a copy, because ofType returns a temporary list that is gone after this statement.
    const Json start = end.ofType("start").front();
    const QString id = fromStd(start.at("id").get<std::string>());
    EXPECT_FALSE(id.isEmpty());
    // `data` is a string that itself holds JSON, so it needs a second parse before it can be
    // compared. The token is not part of it but sits beside it, under `extensions`.
    EXPECT_EQ(Json::parse(start.at("payload").at("data").get<std::string>()),
              (Json{{"query", "subscription onUpdateX { onUpdateX { owner } }"}, {"variables", Json::object()}}));
    EXPECT_EQ(start.at("payload").at("extensions").at("authorization").at("Authorization"), "token-1");
    EXPECT_EQ(delivered.established, 0) << "established only once the server confirms";

    end.send({{"type", "start_ack"}, {"id", toStd(id)}});
    ASSERT_TRUE(pumpUntil([&] { return delivered.established == 1; }));
    end.send({{"type", "data"}, {"id", toStd(id)}, {"payload", {{"data", {{"onUpdateX", {{"owner", "sub-1"}}}}}}}});
    // An event under an id that no subscription holds. It must be dropped, so the number of events
    // at the end of the test is still 1.
    end.send({{"type", "data"}, {"id", "someone-else"}, {"payload", {{"data", {{"onUpdateX", {{"owner", "x"}}}}}}}});
    ASSERT_TRUE(pumpUntil([&] { return !delivered.events.isEmpty(); }));
    ASSERT_TRUE(delivered.events.front().data);
    // The listener gets the value of the subscribed field without its wrapping: {"data":
    // {"onUpdateX": {"owner": "sub-1"}}} arrives as {"owner": "sub-1"}.
    EXPECT_EQ(*delivered.events.front().data, (Json{{"owner", "sub-1"}}));
    EXPECT_TRUE(delivered.events.front().errors.empty());

    // Cancelling has two effects, checked in turn: a stop message with the subscription's id, then
    // the closing of the socket, as no other subscription needs it.
    subscription.cancel();
    ASSERT_TRUE(waitFor("stop"));
    EXPECT_EQ(end.ofType("stop").front(), (Json{{"type", "stop"}, {"id", toStd(id)}}));
    EXPECT_TRUE(pumpUntil([&] { return end.closed; })) << "the last subscription closes the connection";
    EXPECT_EQ(machine->connectionState(), SubscriptionStateMachine::ConnectionState::disconnected);
    EXPECT_EQ(delivered.events.size(), 1);
    EXPECT_FALSE(delivered.done);
}

TEST_F(SubscriptionStateMachineTest, OneConnectionCarriesSeveralSubscriptionsThatEndOneByOne)
{
    Delivered refused, completed;
    StreamSubscription first = listen(refused, QStringLiteral("onCreateX"));
    StreamSubscription second = listen(completed, QStringLiteral("onDeleteX"));
    // Waits for both starts before confirming. With the default of 1 the second start could arrive
    // too late to be confirmed.
    acknowledgeAndConfirm(300'000, 2);
    ASSERT_EQ(ends.size(), 1);
    ServerEnd &end = *ends.front();
    const auto starts = end.ofType("start");
    // Relies on starts being sent in the order of the listen calls: starts[0] belongs to
    // onCreateX, starts[1] to onDeleteX.
    const Json refusedId = starts[0].at("id");
    const Json completedId = starts[1].at("id");

    // An error message with an id concerns that subscription alone. The connection has to stay up,
    // because onDeleteX is still running on it.
    end.send({{"type", "error"},
              {"id", refusedId},
              {"payload", {{"errors", {{{"errorType", "UnauthorizedException"}, {"message", "Not Authorized"}}}}}}});
    ASSERT_TRUE(pumpUntil([&] { return refused.done; }));
    ASSERT_EQ(refused.events.size(), 1) << "the refusal arrives as an answer with its errors, then the end";
    EXPECT_FALSE(refused.events.front().data);
    ASSERT_EQ(refused.events.front().errors.size(), 1u);
    EXPECT_EQ(refused.events.front().errors.front().message, QStringLiteral("Not Authorized"));
    EXPECT_TRUE(refused.errors.isEmpty());
    EXPECT_EQ(machine->connectionState(), SubscriptionStateMachine::ConnectionState::connected);

    // Ends the last remaining subscription from the server's side, and so the connection closes as
    // it does after a cancel.
    end.send({{"type", "complete"}, {"id", completedId}});
    ASSERT_TRUE(pumpUntil([&] { return completed.done; }));
    EXPECT_TRUE(pumpUntil([&] { return end.closed; }));
    EXPECT_TRUE(end.ofType("stop").isEmpty()) << "nothing to stop for subscriptions the server ended";
}

TEST_F(SubscriptionStateMachineTest, ASilentConnectionEndsAfterTheAcknowledgedTimeout)
{
    Delivered delivered;
    StreamSubscription subscription = listen(delivered);
    // The server sets the allowed silence in its acknowledgement, here 10 s. The steps below stay
    // 1 s short of it, restart it, then pass it.
    acknowledgeAndConfirm(10'000);
    ASSERT_TRUE(pumpUntil([&] { return delivered.established == 1; }));
    ServerEnd &end = *ends.front();
    const Json id = end.ofType("start").front().at("id");

    // Time line: the keep-alive comes at 9 s, the next check is at 18 s, and the end is at 19.001
    // s. Without the restart the limit would have been reached at 10 s, before the second check.
    clock.advance(9s);
    end.send({{"type", "ka"}});
    // Data after the keep-alive shows that the keep-alive has been read.
    end.send({{"type", "data"}, {"id", id}, {"payload", {{"data", {{"onUpdateX", {{"owner", "o"}}}}}}}});
    ASSERT_TRUE(pumpUntil([&] { return delivered.events.size() == 1; }));
    clock.advance(9s);
    EXPECT_FALSE(delivered.done) << "the keep-alive restarted the wait";

    // Makes the silence since the keep-alive 10.001 s. The timeout takes effect inside advance(),
    // so `done` is checked without pumping; only the closing of the socket needs the network.
    clock.advance(1s + 1ms);
    ASSERT_TRUE(delivered.done);
    ASSERT_EQ(delivered.errors.size(), 1);
    EXPECT_TRUE(delivered.errors.front().contains(QStringLiteral("keep-alive"))) << delivered.errors.front().toStdString();
    EXPECT_TRUE(pumpUntil([&] { return end.closed; }));
}

TEST_F(SubscriptionStateMachineTest, ARefusedOrLostConnectionEndsEverySubscriptionWithAnError)
{
    struct Case {
        const char *name;
        // Breaks the acknowledged connection from the server's side.
        std::function<void(ServerEnd &)> failure;
        // A part of the error text that both listeners must receive.
        const char *errorText;
    };
    // Covers a refusal message, a socket cut without a closing handshake, and a regular close
    // whose reason must show up in the error. `renewal` stays null in this test, and the refusal
    // goes straight to the listeners.
    const Case cases[] = {
        {"connection error",
         [](ServerEnd &end) {
             end.send({{"type", "connection_error"},
                       {"payload", {{"errors", {{{"errorType", "UnauthorizedException"}, {"message", "Token expired"}}}}}}});
         },
         "refused. Token expired"},
        {"the server drops the socket", [](ServerEnd &end) { end.socket->abort(); }, "connection was lost"},
        {"the server closes with a reason",
         [](ServerEnd &end) { end.socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Going away")); },
         "connection was lost. Going away"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens a connection of its own on the same machine. Clearing the list makes
        // ends.front() this round's socket and not one from the round before.
        ends.clear();
        Delivered first, second;
        StreamSubscription a = listen(first);
        StreamSubscription b = listen(second, QStringLiteral("onDeleteX"));
        acknowledgeAndConfirm(300'000, 2);
        ASSERT_TRUE(pumpUntil([&] { return first.established == 1 && second.established == 1; }));

        c.failure(*ends.front());
        ASSERT_TRUE(pumpUntil([&] { return first.done && second.done; }));
        for (const Delivered *delivered : {&first, &second}) {
            ASSERT_EQ(delivered->errors.size(), 1);
            EXPECT_TRUE(delivered->errors.front().contains(QString::fromLatin1(c.errorText)))
                << delivered->errors.front().toStdString();
        }
        // The machine must be back at its starting point, with no subscription left over, or the
        // next round could not open a fresh connection.
        EXPECT_EQ(machine->connectionState(), SubscriptionStateMachine::ConnectionState::disconnected);
        EXPECT_EQ(machine->activeSubscriptions(), 0u);
    }
}

// A connection refused for its token is opened once more with the renewed token; refused
// again, the session ends and the subscriptions end with the refusal, as they do when
// the renewal fails.
TEST_F(SubscriptionStateMachineTest, ARefusedTokenIsRenewedAndTheConnectionOpenedOnceMore)
{
    const Json unauthorized{{"type", "connection_error"},
                            {"payload", {{"errors", {{{"errorType", "UnauthorizedException"}, {"message", "Token expired"}}}}}}};
    // Reads the token a connection was opened with from the `header` parameter of its upgrade URL.
    const auto tokenOf = [](const ServerEnd &end) {
        const QByteArray header = QByteArray::fromBase64(
            QUrlQuery(end.upgrade.query).queryItemValue(QStringLiteral("header"), QUrl::FullyDecoded).toLatin1());
        return Json::parse(header.toStdString()).value("Authorization", std::string());
    };
    struct Case {
        const char *name;
        bool renewalFails;
        bool refusedAgain;
        // The expected totals: connections opened, and times the session was ended. A failed
        // renewal opens no second connection and leaves the session alone; only a refusal of the
        // renewed token ends it.
        int sockets, ends;
    };
    const Case cases[] = {
        {"renewed token accepted", false, false, 2, 0},
        {"renewed token refused", false, true, 2, 1},
        {"renewal fails", true, false, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ends.clear();
        // The round before may have left "token-2" behind. Starting again from "token-1", with a
        // new renewal whose counts are fresh, keeps the rounds independent.
        tokens->token = QStringLiteral("token-1");
        renewal = std::make_shared<test::FakeSessionRenewal>(tokens);
        renewal->renewalFails = c.renewalFails;
        Delivered delivered;
        StreamSubscription listening = listen(delivered);
        ASSERT_TRUE(waitFor("connection_init"));
        ends.front()->send(unauthorized);
        ASSERT_TRUE(pumpUntil([&] { return renewal->renewals == 1; }));
        if (c.sockets == 2) {
            // Waits on ends[1], the second socket, because the first one already has its
            // connection_init.
            ASSERT_TRUE(waitFor("connection_init", 1, 1));
            EXPECT_EQ(tokenOf(*ends[0]), "token-1");
            EXPECT_EQ(tokenOf(*ends[1]), "token-2");
            if (c.refusedAgain) {
                ends[1]->send(unauthorized);
            } else {
                ends[1]->send({{"type", "connection_ack"}, {"payload", {{"connectionTimeoutMs", 300'000}}}});
                ASSERT_TRUE(waitFor("start", 1, 1));
                ends[1]->send({{"type", "start_ack"}, {"id", ends[1]->ofType("start").front().at("id")}});
                ASSERT_TRUE(pumpUntil([&] { return delivered.established == 1; }));
                EXPECT_TRUE(delivered.errors.isEmpty());
            }
        }
        // Both failing cases must show the server's refusal to the listener, also when it was the
        // renewal that failed.
        if (c.refusedAgain || c.renewalFails) {
            ASSERT_TRUE(pumpUntil([&] { return delivered.done; }));
            ASSERT_EQ(delivered.errors.size(), 1);
            EXPECT_TRUE(delivered.errors.front().contains(QStringLiteral("refused. Token expired")))
                << delivered.errors.front().toStdString();
        }
        // Gives a surplus connection or renewal the chance to happen before the exact counts are
        // checked.
        qv::test::pumpPending();
        EXPECT_EQ(ends.size(), c.sockets);
        EXPECT_EQ(renewal->renewals, 1);
        EXPECT_EQ(renewal->ends, c.ends);
    }
}

TEST_F(SubscriptionStateMachineTest, OpeningIsRetriedWithAGrowingDelay)
{
    // The delay doubles: 200 ms after the first refusal, 400 ms after the second. Stepping to 1 ms
    // before each limit and then onto it shows that a retry comes neither early nor late.
    options.retryDelayFactor = 200ms;
    options.retryMaxAttempts = 3;
    refuseUpgrades = 2;
    Delivered delivered;
    StreamSubscription subscription = listen(delivered);
    ASSERT_TRUE(pumpUntil([&] { return machine->isWaitingToRetry(); }));
    EXPECT_EQ(upgradeAttempts, 1);

    clock.advance(199ms);
    EXPECT_TRUE(machine->isWaitingToRetry());
    clock.advance(1ms);
    // Both conditions are needed: the server counts the attempt before the client has seen the 503
    // and begun to wait again.
    ASSERT_TRUE(pumpUntil([&] { return upgradeAttempts == 2 && machine->isWaitingToRetry(); }));
    clock.advance(399ms);
    EXPECT_TRUE(machine->isWaitingToRetry());
    clock.advance(1ms);
    ASSERT_TRUE(waitFor("connection_init"));
    EXPECT_EQ(upgradeAttempts, 3);
    EXPECT_TRUE(delivered.errors.isEmpty());

    // Past the last attempt the subscription fails.
    subscription.cancel();
    // The new options and refusals should meet a fresh connection, so the old one must be gone
    // first.
    ASSERT_TRUE(pumpUntil([&] { return machine->connectionState() == SubscriptionStateMachine::ConnectionState::disconnected; }));
    refuseUpgrades = 100;
    // Counts the retries, not the first try: with 1, upgrades 4 and 5 are made and then the
    // subscription fails.
    options.retryMaxAttempts = 1;
    Delivered failing;
    StreamSubscription again = listen(failing);
    ASSERT_TRUE(pumpUntil([&] { return machine->isWaitingToRetry(); }));
    EXPECT_EQ(upgradeAttempts, 4);
    // The new connection starts its delays from 200 ms again instead of going on from the earlier
    // 400 ms.
    clock.advance(200ms);
    ASSERT_TRUE(pumpUntil([&] { return failing.done; }));
    EXPECT_EQ(upgradeAttempts, 5);
    ASSERT_EQ(failing.errors.size(), 1);
    EXPECT_TRUE(failing.errors.front().contains(QStringLiteral("could not be opened"))) << failing.errors.front().toStdString();
}

TEST_F(SubscriptionStateMachineTest, WithoutAnAccessTokenNothingIsOpened)
{
    tokens->token.reset();
    Delivered delivered;
    StreamSubscription subscription = listen(delivered);
    ASSERT_TRUE(pumpUntil([&] { return delivered.done; }));
    ASSERT_EQ(delivered.errors.size(), 1);
    EXPECT_TRUE(delivered.errors.front().contains(QStringLiteral("No access token is available for the GraphQL API.")));
    // The route's check counts every upgrade that reaches it, so 0 means the failure came before
    // any request went out.
    EXPECT_EQ(upgradeAttempts, 0);
}

} // namespace
} // namespace qv::cloud

#pragma once

#include "packages/cloud_client/api/graphql_api.h"
#include "packages/cloud_client/plugins.h"
#include "runtime/async/clock.h"
#include "runtime/async/stream.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

QT_FORWARD_DECLARE_CLASS(QWebSocket)

namespace qv::cloud {

// What a subscription connection is opened with, read when it opens.
struct RealtimeConnectionSettings {
    QUrl graphQLEndpoint;
    std::shared_ptr<OidcTokenProvider> tokens;
    SubscriptionOptions options;
    std::shared_ptr<SessionRenewal> sessionRenewal;
};

// The GraphQL API's realtime socket and the subscriptions it carries. One socket serves
// every subscription: it opens with the access token in its "header" parameter when the
// first subscription is listened to, waits for the server's acknowledgement, watches the
// keep-alive messages, registers each subscription with "start" and ends it with "stop",
// and closes when the last subscription ends. Opening is retried with a growing delay
// (the options' retry settings); a connection that is refused, breaks or falls silent
// ends every subscription with an error; a refused token is renewed first (SessionRenewal).
class SubscriptionStateMachine : public std::enable_shared_from_this<SubscriptionStateMachine> {
public:
    enum class ConnectionState {
        disconnected,
        connecting,  // getting the token, opening the socket, or waiting to try again
        awaitingAck, // connection_init sent
        connected,   // acknowledged; subscriptions start
    };

    // Throws (ApiOperationException) when there is nothing to connect to yet.
    using SettingsSource = std::function<RealtimeConnectionSettings()>;

    // How long the server may take to acknowledge a new connection.
    static constexpr std::chrono::seconds kAcknowledgementTimeout{15};

    static std::shared_ptr<SubscriptionStateMachine> create(Clock &clock, SettingsSource settings);
    ~SubscriptionStateMachine();

    SubscriptionStateMachine(const SubscriptionStateMachine &) = delete;
    SubscriptionStateMachine &operator=(const SubscriptionStateMachine &) = delete;

    // See GraphQLApi::subscribeRaw.
    Stream<RawGraphQLResponse> subscribe(GraphQLRequestBase request, std::function<void()> onEstablished);

    ConnectionState connectionState() const { return _state; }
    // Subscriptions that are listened to and not yet over.
    std::size_t activeSubscriptions() const;
    // A failed opening waits for its next attempt.
    bool isWaitingToRetry() const { return _retryTimer.isActive(); }

private:
    struct Entry;
    enum class Failure { network, refused };

    SubscriptionStateMachine(Clock &clock, SettingsSource settings);

    std::shared_ptr<Entry> find(const QString &id) const;
    void remove(const QString &id);

    void onListen(const QString &id);
    void onCancel(const QString &id);

    void connectIfNeeded();
    static QCoro::Task<void> openConnection(std::weak_ptr<SubscriptionStateMachine> weak, std::uint64_t generation);
    void openSocket(const QString &token);
    void onSocketConnected();
    void onSocketClosed();
    void onText(const QString &text);
    void onAcknowledged(int timeoutMs);
    void armKeepAlive();

    // The server refused the connection's token: renewed once and opened again; a renewed
    // token refused too ends the session (see SessionRenewal).
    void tokenRefusedOnConnection(std::exception_ptr refusal);
    static QCoro::Task<void> renewThenOpen(std::weak_ptr<SubscriptionStateMachine> weak, std::uint64_t generation,
                                           std::shared_ptr<SessionRenewal> renewal, std::exception_ptr refusal);

    void startWhenConnected(const std::shared_ptr<Entry> &entry);
    static QCoro::Task<void> sendStart(std::weak_ptr<SubscriptionStateMachine> weak, QString id, std::uint64_t generation);

    // The connection cannot go on: drops it, then either tries again (a network failure
    // before the acknowledgement, while attempts remain) or ends every subscription.
    void connectionFailed(std::exception_ptr error, Failure failure);
    void endEntry(const std::shared_ptr<Entry> &entry, std::exception_ptr error);
    void endEntry(const std::shared_ptr<Entry> &entry, const RawGraphQLResponse &lastEvent);
    void disconnectWhenIdle();
    void dropSocket();
    void send(const QByteArray &message);
    std::chrono::milliseconds retryDelay() const;

    Clock &_clock;
    SettingsSource _settingsSource;
    RealtimeConnectionSettings _settings;
    std::vector<std::shared_ptr<Entry>> _entries;
    ConnectionState _state = ConnectionState::disconnected;
    // Moves on whenever a connection is dropped, so work started for an older
    // connection finds out that it is stale.
    std::uint64_t _generation = 0;
    int _failedAttempts = 0;
    // The token was renewed after a refusal and has not been acknowledged since.
    bool _renewedAfterRefusal = false;
    QWebSocket *_socket = nullptr;
    QString _host;
    std::chrono::milliseconds _connectionTimeout{0};
    Timer _acknowledgementTimer;
    Timer _keepAliveTimer;
    Timer _retryTimer;
};

} // namespace qv::cloud

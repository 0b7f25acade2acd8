/*
 * Carries GraphQL subscriptions over one shared WebSocket, opened when a first stream is listened
 * to and closed when none is left. A listened-to entry waits while openConnection reads the
 * settings and a token, openSocket connects and the server acknowledges; then sendStart registers
 * it and onText routes the server's messages to it by id. Every way of giving up a connection goes
 * through dropSocket, which raises _generation, and each coroutine compares that number after its
 * wait before it acts. Entries leave _entries before their streams are closed, because listeners
 * may call back in.
 */
#include "packages/cloud_client/api/subscription_state_machine.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/api/realtime_protocol.h"
#include "packages/common/net/network_limits.h"
#include "runtime/async/spawn.h"
#include "runtime/core/json.h"

#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QStringList>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

#include <algorithm>
#include <cmath>

namespace qv::cloud {

// One subscription, from subscribe() until its stream ends or is cancelled. The phase only moves
// forward, in the order listed; nothing sets an entry back to waiting once its start is under way.
struct SubscriptionStateMachine::Entry {
    enum class Phase {
        idle,        // not listened to yet
        waiting,     // listened to, waiting for the connection
        starting,    // getting the token for its start message, or start sent
        established, // the server confirmed it
    };

    // Goes out in the start and stop messages; the server's answers are matched to the entry by
    // it.
    QString id;
    GraphQLRequestBase request;
    // May be empty. Called once at most, on the first start_ack.
    std::function<void()> onEstablished;
    StreamController<RawGraphQLResponse> events = StreamController<RawGraphQLResponse>::single(Delivery::Sync);
    Phase phase = Phase::idle;
    // Set just before the start message goes out, so later than Phase::starting, which already
    // covers the wait for the token. onCancel sends a stop only when this is set.
    bool startSent = false;
};

namespace {

const QString kOrigin = QStringLiteral("SubscriptionStateMachine");

// An error without a message is represented by its type, if it has one. Messages "Denied" and ""
// with the type "UnauthorizedException" give "Denied; UnauthorizedException". No errors give an
// empty string, which the callers take as having no detail to add.
QString joinedMessages(const std::vector<GraphQLResponseError> &errors)
{
    QStringList messages;
    for (const GraphQLResponseError &error : errors) {
        messages << (error.message.isEmpty() && error.errorType ? *error.errorType : error.message);
    }
    return messages.join(QStringLiteral("; "));
}

} // namespace

// Uses new because the constructor is private and out of reach for std::make_shared. The object
// has to be owned by a shared_ptr: the callbacks and coroutines get at it through
// weak_from_this().
std::shared_ptr<SubscriptionStateMachine> SubscriptionStateMachine::create(Clock &clock, SettingsSource settings)
{
    return std::shared_ptr<SubscriptionStateMachine>(new SubscriptionStateMachine(clock, std::move(settings)));
}

SubscriptionStateMachine::SubscriptionStateMachine(Clock &clock, SettingsSource settings)
    : _clock(clock), _settingsSource(std::move(settings))
{
}

// The socket has no parent object and is held by a raw pointer, so it has to be released here.
SubscriptionStateMachine::~SubscriptionStateMachine()
{
    dropSocket();
}

// Entries not listened to yet do not count, so a stream nobody has picked up does not keep the
// socket open.
std::size_t SubscriptionStateMachine::activeSubscriptions() const
{
    return std::size_t(std::count_if(_entries.begin(), _entries.end(),
                                     [](const auto &entry) { return entry->phase != Entry::Phase::idle; }));
}

// Only records the subscription: connecting and starting wait until the returned stream is
// listened to, which arrives through onListen.
Stream<RawGraphQLResponse> SubscriptionStateMachine::subscribe(GraphQLRequestBase request,
                                                               std::function<void()> onEstablished)
{
    auto entry = std::make_shared<Entry>(Entry{
        // A fresh id per subscription: a resubscription with the same request must not
        // be mistaken for the one it replaces while that one's stop is on its way.
        .id = QUuid::createUuid().toString(QUuid::WithoutBraces),
        .request = std::move(request),
        .onEstablished = std::move(onEstablished),
    });
    // The callbacks hold a weak pointer and the id. They are stored in the entry's own controller,
    // so capturing the entry itself would make it own itself and never be freed.
    std::weak_ptr<SubscriptionStateMachine> weak = weak_from_this();
    const QString id = entry->id;
    entry->events.setOnListen([weak, id] {
        if (auto self = weak.lock()) {
            self->onListen(id);
        }
    });
    entry->events.setOnCancel([weak, id] {
        if (auto self = weak.lock()) {
            self->onCancel(id);
        }
    });
    _entries.push_back(entry);
    return entry->events.stream();
}

// Gives null for an id that is no longer listed. Callers must expect that: a message for a
// subscription just cancelled can still be on its way from the server.
std::shared_ptr<SubscriptionStateMachine::Entry> SubscriptionStateMachine::find(const QString &id) const
{
    const auto found =
        std::find_if(_entries.begin(), _entries.end(), [&](const auto &entry) { return entry->id == id; });
    return found == _entries.end() ? nullptr : *found;
}

void SubscriptionStateMachine::remove(const QString &id)
{
    std::erase_if(_entries, [&](const auto &entry) { return entry->id == id; });
}

// On an open connection the entry starts at once. Otherwise it stays waiting, and onAcknowledged
// starts it with the others; if an opening is already under way, connectIfNeeded does nothing and
// the entry simply joins it.
void SubscriptionStateMachine::onListen(const QString &id)
{
    const auto entry = find(id);
    if (!entry || entry->phase != Entry::Phase::idle) {
        return;
    }
    entry->phase = Entry::Phase::waiting;
    if (_state == ConnectionState::connected) {
        startWhenConnected(entry);
    } else {
        connectIfNeeded();
    }
}

void SubscriptionStateMachine::onCancel(const QString &id)
{
    const auto entry = find(id);
    if (!entry) {
        return; // already ended by the server or by a failed connection
    }
    // Without a start sent there is nothing to stop. A sendStart still waiting for its token will
    // not find the entry afterwards and gives up.
    if (entry->startSent && _state == ConnectionState::connected) {
        send(realtime::stopMessage(id));
    }
    // Removed before disconnectWhenIdle counts what is left, or the last subscription would keep
    // its own socket open.
    remove(id);
    entry->events.setOnListen(nullptr);
    entry->events.setOnCancel(nullptr);
    disconnectWhenIdle();
}

// ---- opening the connection ----------------------------------------------------------

void SubscriptionStateMachine::connectIfNeeded()
{
    if (_state != ConnectionState::disconnected) {
        return;
    }
    // Both are set before the coroutine is called: a QCoro task runs at once up to its first
    // suspension, so the opening may already have failed and changed the state by the time the
    // call returns.
    _state = ConnectionState::connecting;
    _failedAttempts = 0;
    spawn(openConnection(weak_from_this(), _generation), std::weak_ptr<ErrorReporter>(), kOrigin);
}

// Runs for a first opening, for each retry and after a renewal. Settings and token are fetched
// anew each time, so a later attempt does not reuse an old token. Problems with either count as
// refused and are not retried; only the network side is.
QCoro::Task<void> SubscriptionStateMachine::openConnection(std::weak_ptr<SubscriptionStateMachine> weak,
                                                           std::uint64_t generation)
{
    std::shared_ptr<OidcTokenProvider> tokens;
    {
        // This strong reference ends with the block, so waiting for the token does not keep the
        // state machine alive. The provider is held by its own shared pointer meanwhile.
        auto self = weak.lock();
        if (!self || self->_generation != generation) {
            co_return;
        }
        try {
            self->_settings = self->_settingsSource();
        } catch (...) {
            self->connectionFailed(std::current_exception(), Failure::refused);
            co_return;
        }
        tokens = self->_settings.tokens;
        if (!tokens) {
            self->connectionFailed(std::make_exception_ptr(ApiOperationException(
                                       QStringLiteral("The GraphQL API has no access-token provider."),
                                       QStringLiteral("Configure the API plugin with its OpenID Connect token provider."))),
                                   Failure::refused);
            co_return;
        }
    }

    std::optional<QString> token;
    // The exception is kept rather than handled in the catch, so that the check for a stale
    // connection below comes first for success and failure alike.
    std::exception_ptr tokenFailure;
    try {
        QCoro::Task<std::optional<QString>> fetching = tokens->getLatestAuthToken();
        token = co_await std::move(fetching);
    } catch (...) {
        tokenFailure = std::current_exception();
    }

    // During the wait the object may have gone, or the last listener may have cancelled and
    // dropped this opening. Its outcome, error included, then concerns nobody.
    auto self = weak.lock();
    if (!self || self->_generation != generation || self->_state != ConnectionState::connecting) {
        co_return;
    }
    if (tokenFailure) {
        self->connectionFailed(tokenFailure, Failure::refused);
    } else if (!token || token->isEmpty()) {
        self->connectionFailed(std::make_exception_ptr(ApiOperationException(
                                   QStringLiteral("No access token is available for the GraphQL API."),
                                   QStringLiteral("Sign in again."))),
                               Failure::refused);
    } else {
        self->openSocket(*token);
    }
}

void SubscriptionStateMachine::openSocket(const QString &token)
{
    // Kept for the start messages, which carry the host as well.
    _host = realtime::apiHost(_settings.graphQLEndpoint);
    _socket = new QWebSocket();
    // A larger message or frame closes the connection (1009) rather than fill memory.
    _socket->setMaxAllowedIncomingMessageSize(quint64(net::kMaxSubscriptionMessageBytes));
    _socket->setMaxAllowedIncomingFrameSize(quint64(net::kMaxSubscriptionFrameBytes));
    // The handlers hold the state machine weakly and have the socket as their context, so they end
    // with the socket and do not prolong the life of its owner.
    std::weak_ptr<SubscriptionStateMachine> weak = weak_from_this();
    QObject::connect(_socket, &QWebSocket::connected, _socket, [weak] {
        if (auto self = weak.lock()) {
            self->onSocketConnected();
        }
    });
    QObject::connect(_socket, &QWebSocket::disconnected, _socket, [weak] {
        if (auto self = weak.lock()) {
            self->onSocketClosed();
        }
    });
    // A refused handshake may report an error without a close; whichever comes first ends it.
    QObject::connect(_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), _socket, [weak](QAbstractSocket::SocketError) {
        if (auto self = weak.lock()) {
            self->onSocketClosed();
        }
    });
    QObject::connect(_socket, &QWebSocket::textMessageReceived, _socket, [weak](const QString &text) {
        if (auto self = weak.lock()) {
            self->onText(text);
        }
    });
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({QString(realtime::kSubprotocol)});
    _socket->open(QNetworkRequest(realtime::connectionUrl(_settings.graphQLEndpoint, token)), options);
}

void SubscriptionStateMachine::onSocketConnected()
{
    if (_state != ConnectionState::connecting) {
        return;
    }
    _state = ConnectionState::awaitingAck;
    send(realtime::connectionInitMessage());
    std::weak_ptr<SubscriptionStateMachine> weak = weak_from_this();
    // Runs until onAcknowledged or dropSocket cancels it. Expiry counts as a network failure
    // before the acknowledgement, so the opening may be tried again.
    _acknowledgementTimer = _clock.oneShot(kAcknowledgementTimeout, [weak] {
        if (auto self = weak.lock()) {
            self->connectionFailed(std::make_exception_ptr(NetworkException(QStringLiteral(
                                       "The GraphQL subscription connection was not acknowledged in time."))),
                                   Failure::network);
        }
    });
}

// Serves the close and the error signal. Whichever comes second is not delivered, since
// connectionFailed has disconnected the socket's signals by then.
void SubscriptionStateMachine::onSocketClosed()
{
    // Only the server's close reason: the socket's own error texts may quote the URL,
    // whose query carries the access token.
    const QString reason = _socket ? _socket->closeReason() : QString();
    QString message = QStringLiteral("The GraphQL subscription connection was lost.");
    if (_state == ConnectionState::connecting) {
        message = QStringLiteral("The GraphQL subscription connection could not be opened.");
    }
    if (!reason.isEmpty()) {
        message += QStringLiteral(" ") + reason;
    }
    connectionFailed(std::make_exception_ptr(NetworkException(message)), Failure::network);
}

void SubscriptionStateMachine::onAcknowledged(int timeoutMs)
{
    // Guards against a repeated acknowledgement, which would otherwise reset the timeout and the
    // renewal flag of a running connection.
    if (_state != ConnectionState::awaitingAck) {
        return;
    }
    _acknowledgementTimer.cancel();
    _state = ConnectionState::connected;
    _failedAttempts = 0;
    // The token was accepted, so the next refusal may be answered with a renewal again.
    _renewedAfterRefusal = false;
    _connectionTimeout = std::chrono::milliseconds(timeoutMs);
    armKeepAlive();
    // Iterates over a copy: sendStart may fail before its first suspension and remove its entry
    // from _entries in the middle of the loop. An entry removed meanwhile is filtered out by
    // sendStart's own lookup.
    const auto entries = _entries;
    for (const auto &entry : entries) {
        if (entry->phase == Entry::Phase::waiting) {
            startWhenConnected(entry);
        }
    }
}

// Begins the wait for the next keep-alive message, using the time the server gave with its
// acknowledgement. With 300000 ms, five minutes without a "ka" end the connection. The state is
// connected by then, so connectionFailed ends the subscriptions and does not retry.
void SubscriptionStateMachine::armKeepAlive()
{
    std::weak_ptr<SubscriptionStateMachine> weak = weak_from_this();
    _keepAliveTimer = _clock.oneShot(_connectionTimeout, [weak] {
        if (auto self = weak.lock()) {
            self->connectionFailed(std::make_exception_ptr(NetworkException(QStringLiteral(
                                       "The GraphQL subscription connection stopped sending keep-alive messages."))),
                                   Failure::network);
        }
    });
}

// ---- messages ------------------------------------------------------------------------

void SubscriptionStateMachine::onText(const QString &text)
{
    const realtime::Message message = realtime::parseMessage(text.toUtf8());
    if (message.type == u"connection_ack") {
        onAcknowledged(realtime::connectionTimeoutMs(message));
    } else if (message.type == u"ka") {
        // Before the acknowledgement the server's timeout is not known yet, and the
        // acknowledgement timer is what watches the connection.
        if (_state == ConnectionState::connected) {
            armKeepAlive();
        }
    } else if (message.type == u"connection_error") {
        const std::vector<GraphQLResponseError> errors = realtime::payloadErrors(*message.payload);
        const QString detail = joinedMessages(errors);
        const std::exception_ptr refusal = std::make_exception_ptr(ApiOperationException(
            QStringLiteral("The GraphQL subscription connection was refused.")
            + (detail.isEmpty() ? QString() : QStringLiteral(" ") + detail)));
        // One such error among several is enough. An error without a type does not match, as an
        // empty optional never equals a value.
        const bool tokenRefused = std::any_of(errors.begin(), errors.end(), [](const GraphQLResponseError &error) {
            return error.errorType == QStringLiteral("UnauthorizedException");
        });
        if (tokenRefused && _settings.sessionRenewal) {
            tokenRefusedOnConnection(refusal);
        } else {
            connectionFailed(refusal, Failure::refused);
        }
    } else if (message.type == u"start_ack") {
        const auto entry = find(message.id);
        // A repeated start_ack finds the entry established and does not call onEstablished again.
        if (entry && entry->phase == Entry::Phase::starting) {
            entry->phase = Entry::Phase::established;
            if (entry->onEstablished) {
                auto onEstablished = entry->onEstablished;
                onEstablished();
            }
        }
    } else if (message.type == u"data") {
        const auto entry = find(message.id);
        // Data is accepted while still starting too, so an event that overtakes the start_ack is
        // not lost.
        if (entry && (entry->phase == Entry::Phase::starting || entry->phase == Entry::Phase::established)
            && !entry->events.isClosed()) {
            entry->events.add(readGraphQLAnswer(*message.payload, entry->request.decodePath()));
        }
    } else if (message.type == u"error") {
        // An error without an id belongs to no single subscription, so it ends the whole
        // connection and everything listened to on it.
        if (message.id.isEmpty()) {
            const QString detail = joinedMessages(realtime::payloadErrors(*message.payload));
            connectionFailed(std::make_exception_ptr(ApiOperationException(
                                 QStringLiteral("The GraphQL subscription connection failed.")
                                 + (detail.isEmpty() ? QString() : QStringLiteral(" ") + detail))),
                             Failure::refused);
        } else if (const auto entry = find(message.id)) {
            // The server refused or ended this subscription: its errors are its last event.
            RawGraphQLResponse refusal;
            refusal.errors = realtime::payloadErrors(*message.payload);
            if (refusal.errors.empty()) {
                refusal.errors.push_back(GraphQLResponseError{QStringLiteral("The subscription failed."), {}});
            }
            endEntry(entry, refusal);
        }
    } else if (message.type == u"complete") {
        if (const auto entry = find(message.id)) {
            // The null exception selects the overload that closes the stream without an error: a
            // normal end.
            endEntry(entry, std::exception_ptr());
        }
    }
    // Anything else is not ours to answer.
}

void SubscriptionStateMachine::tokenRefusedOnConnection(std::exception_ptr refusal)
{
    const std::shared_ptr<SessionRenewal> renewal = _settings.sessionRenewal;
    // Reads the flag and clears it in one step, so that a connection opened after this failure
    // starts with a renewal available again.
    if (std::exchange(_renewedAfterRefusal, false)) {
        // The renewed token was refused too.
        spawn(renewal->endRefusedSession(), std::weak_ptr<ErrorReporter>(), kOrigin);
        connectionFailed(refusal, Failure::refused);
        return;
    }
    _renewedAfterRefusal = true;
    // The order matters. dropSocket raises _generation, and the coroutine below must be given the
    // new number or it would take itself for stale. The connecting state keeps a new listener from
    // opening a second connection during the renewal.
    dropSocket();
    _state = ConnectionState::connecting;
    spawn(renewThenOpen(weak_from_this(), _generation, renewal, refusal), std::weak_ptr<ErrorReporter>(), kOrigin);
}

// Holds the renewal by a shared pointer and the state machine only weakly while it waits. The
// refusal is carried along because it, and not the renewal's own exception, is what the
// subscriptions are told.
QCoro::Task<void> SubscriptionStateMachine::renewThenOpen(std::weak_ptr<SubscriptionStateMachine> weak,
                                                          std::uint64_t generation,
                                                          std::shared_ptr<SessionRenewal> renewal,
                                                          std::exception_ptr refusal)
{
    bool renewed = false;
    try {
        QCoro::Task<void> renewing = renewal->renewRefusedCredentials();
        co_await std::move(renewing);
        renewed = true;
    } catch (...) {
        // The renewal has said why itself; the subscriptions end with the refusal.
    }
    const auto self = weak.lock();
    if (!self || self->_generation != generation || self->_state != ConnectionState::connecting) {
        co_return;
    }
    if (!renewed) {
        // Nothing was renewed: a later refusal is a first one again.
        self->_renewedAfterRefusal = false;
        self->connectionFailed(refusal, Failure::refused);
        co_return;
    }
    // Same generation, since nothing was dropped in between. openConnection asks the token
    // provider again, after the renewal is done.
    QCoro::Task<void> opening = openConnection(weak, generation);
    co_await std::move(opening);
}

void SubscriptionStateMachine::startWhenConnected(const std::shared_ptr<Entry> &entry)
{
    // Set before sendStart is called, which runs at once and gives up on an entry that is not in
    // this phase.
    entry->phase = Entry::Phase::starting;
    spawn(sendStart(weak_from_this(), entry->id, _generation), std::weak_ptr<ErrorReporter>(), kOrigin);
}

// Fetches a token for each start message instead of reusing the connection's, since a subscription
// may begin long after the socket was opened.
QCoro::Task<void> SubscriptionStateMachine::sendStart(std::weak_ptr<SubscriptionStateMachine> weak, QString id,
                                                      std::uint64_t generation)
{
    std::shared_ptr<OidcTokenProvider> tokens;
    if (auto self = weak.lock()) {
        tokens = self->_settings.tokens;
    }
    // Null also when the state machine is already gone.
    if (!tokens) {
        co_return;
    }
    std::optional<QString> token;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::optional<QString>> fetching = tokens->getLatestAuthToken();
        token = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }

    // Each check covers something that can happen during the wait: the object destroyed, the
    // connection dropped or replaced, the subscription cancelled.
    auto self = weak.lock();
    if (!self || self->_generation != generation || self->_state != ConnectionState::connected) {
        co_return;
    }
    const auto entry = self->find(id);
    if (!entry || entry->phase != Entry::Phase::starting) {
        co_return;
    }
    if (!failure && (!token || token->isEmpty())) {
        failure = std::make_exception_ptr(ApiOperationException(
            QStringLiteral("No access token is available for the GraphQL API."), QStringLiteral("Sign in again.")));
    }
    // A missing token ends this subscription only; others on the connection go on.
    if (failure) {
        self->endEntry(entry, failure);
        self->disconnectWhenIdle();
        co_return;
    }
    entry->startSent = true;
    self->send(realtime::startMessage(id, entry->request, *token, self->_host));
}

// ---- ending --------------------------------------------------------------------------

void SubscriptionStateMachine::connectionFailed(std::exception_ptr error, Failure failure)
{
    // Read before the state is overwritten below, as only a failed opening may be retried.
    const bool beforeAcknowledgement =
        _state == ConnectionState::connecting || _state == ConnectionState::awaitingAck;
    dropSocket();
    _state = ConnectionState::disconnected;

    const bool anyWaiting = std::any_of(_entries.begin(), _entries.end(),
                                        [](const auto &entry) { return entry->phase != Entry::Phase::idle; });
    // With retryMaxAttempts at 3 there are up to four openings: the first, then retries while the
    // count is 0, 1 and 2. At 3 the subscriptions end with the error. Without a listener there is
    // no retry.
    if (failure == Failure::network && beforeAcknowledgement && anyWaiting
        && _failedAttempts < _settings.options.retryMaxAttempts) {
        // Computed before the count goes up, so the first retry waits the base delay without
        // doubling.
        const auto delay = retryDelay();
        ++_failedAttempts;
        // Connecting during the pause as well, so that a new listener joins the planned attempt
        // instead of opening its own.
        _state = ConnectionState::connecting;
        std::weak_ptr<SubscriptionStateMachine> weak = weak_from_this();
        // Taken after dropSocket raised it, so it is current until the next drop.
        const std::uint64_t generation = _generation;
        _retryTimer = _clock.oneShot(delay, [weak, generation] {
            if (auto self = weak.lock()) {
                spawn(openConnection(weak, generation), std::weak_ptr<ErrorReporter>(), kOrigin);
            }
        });
        return;
    }

    // Taken out first: ending a subscription calls back into its listener, which may
    // cancel it (or others) on the way.
    std::vector<std::shared_ptr<Entry>> ended;
    // Subscriptions not listened to yet stay listed; listening to one later opens a new
    // connection.
    std::erase_if(_entries, [&](const auto &entry) {
        if (entry->phase == Entry::Phase::idle) {
            return false;
        }
        ended.push_back(entry);
        return true;
    });
    for (const auto &entry : ended) {
        // The hooks are cleared before the stream is closed, so that ending it does not come back
        // through onCancel.
        entry->events.setOnListen(nullptr);
        entry->events.setOnCancel(nullptr);
        if (!entry->events.isClosed()) {
            entry->events.addError(error);
            entry->events.close();
        }
    }
}

// Ends one subscription, with an error or, for a null pointer, without. The idle check comes last:
// a listener that subscribes and listens again while its stream is closing keeps the socket in
// use.
void SubscriptionStateMachine::endEntry(const std::shared_ptr<Entry> &entry, std::exception_ptr error)
{
    remove(entry->id);
    entry->events.setOnListen(nullptr);
    entry->events.setOnCancel(nullptr);
    if (!entry->events.isClosed()) {
        if (error) {
            entry->events.addError(error);
        }
        entry->events.close();
    }
    disconnectWhenIdle();
}

// The server's errors arrive as an ordinary last event, not as a stream error, so the listener
// sees them as a GraphQL answer.
void SubscriptionStateMachine::endEntry(const std::shared_ptr<Entry> &entry, const RawGraphQLResponse &lastEvent)
{
    remove(entry->id);
    entry->events.setOnListen(nullptr);
    entry->events.setOnCancel(nullptr);
    if (!entry->events.isClosed()) {
        entry->events.add(lastEvent);
        entry->events.close();
    }
    disconnectWhenIdle();
}

// Also calls off an opening or a planned retry once nobody listens, since dropSocket cancels the
// timers and makes pending coroutines stale.
void SubscriptionStateMachine::disconnectWhenIdle()
{
    if (_state == ConnectionState::disconnected || activeSubscriptions() > 0) {
        return;
    }
    dropSocket();
    _state = ConnectionState::disconnected;
}

// Can be called in any state and more than once. It leaves _state alone, so each caller that goes
// on must set the state that follows.
void SubscriptionStateMachine::dropSocket()
{
    ++_generation;
    _acknowledgementTimer.cancel();
    _keepAliveTimer.cancel();
    _retryTimer.cancel();
    if (QWebSocket *socket = std::exchange(_socket, nullptr)) {
        // Silenced first: closing must not call back into a connection already given up.
        socket->disconnect();
        socket->close();
        // Deleted later, not at once: this often runs inside one of the socket's own signals, such
        // as its close.
        socket->deleteLater();
    }
}

void SubscriptionStateMachine::send(const QByteArray &message)
{
    if (_socket) {
        _socket->sendTextMessage(QString::fromUtf8(message));
    }
}

// Doubles the base with each failed attempt: a factor of 200 ms gives 200, 400 and 800 ms. A
// randomization of 0.25 spreads 400 ms over 300 to 500 ms, so that many clients do not come back
// together.
std::chrono::milliseconds SubscriptionStateMachine::retryDelay() const
{
    const SubscriptionOptions &options = _settings.options;
    const double base = double(options.retryDelayFactor.count()) * std::pow(2.0, _failedAttempts);
    const double jitter = options.retryRandomizationFactor > 0
                              ? 1.0 + options.retryRandomizationFactor * (2.0 * QRandomGenerator::global()->generateDouble() - 1.0)
                              : 1.0;
    // Capped after the spread, so the maximum holds for the final value. The lower bound of zero
    // matters for a randomization above 1, where the jitter can turn negative.
    const double capped = std::min(base * jitter, double(options.retryMaxDelay.count()));
    return std::chrono::milliseconds(std::llround(std::max(capped, 0.0)));
}

} // namespace qv::cloud

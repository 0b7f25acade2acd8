#include "tools/devcloud/dev_cloud_server.h"

#include "packages/common/utils/completer.h"
#include "runtime/async/spawn.h"
#include "runtime/async/state_error.h"
#include "runtime/core/json.h"
#include "tools/devcloud/http_connection.h"
#include "tools/devcloud/route_pattern.h"
#include "tools/devcloud/server_limits.h"
#include "tools/devcloud/websocket_guard.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <deque>
#include <exception>

#include <sys/resource.h>

namespace qv::devcloud {

namespace {

// The most connections this process can serve at once: the configured limit, kept
// under the descriptor limit with room for everything else the server opens.
int connectionLimit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return limits::kMaxConnections;
    }
    const auto room = qint64(files.rlim_cur) - limits::kReservedDescriptors;
    // A websocket holds three descriptors (the client's and a pair to its guard), and
    // a test in the same process holds the client's ends too.
    return int(std::clamp<qint64>(room / 4, 1, limits::kMaxConnections));
}

QByteArray busyAnswer()
{
    const QByteArray body = R"({"error":"The server is serving as many connections as it can; try again later."})";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
}

HttpResponse failureResponse(const HttpRequest &request, std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HttpError &error) {
        return error.response();
    } catch (const std::exception &error) {
        qWarning("devcloud: handler of %s %s failed: %s", request.method.constData(), request.target.constData(),
                 error.what());
        return HttpResponse::error(500, QStringLiteral("Internal error: %1").arg(QString::fromUtf8(error.what())));
    } catch (...) {
        return HttpResponse::error(500, QStringLiteral("Internal error."));
    }
}

QCoro::Task<void> answerLater(std::shared_ptr<const DevCloudServer::AsyncHttpHandler> handler, HttpRequest request,
                              std::weak_ptr<Exchange> exchange)
{
    // The handler and the request live in this frame until the handler's task
    // ends, whatever happens to the route or the connection meanwhile.
    HttpResponse response;
    try {
        auto task = (*handler)(request);
        response = co_await std::move(task);
    } catch (...) {
        response = failureResponse(request, std::current_exception());
    }
    if (const auto live = exchange.lock()) {
        live->answer(std::move(response));
    }
}

// The first subprotocol the client offers that the endpoint speaks.
QString chooseSubprotocol(const HttpRequest &request, const QStringList &supported)
{
    for (const QByteArray &offered : request.header("Sec-WebSocket-Protocol").split(',')) {
        const QString name = QString::fromLatin1(offered.trimmed());
        if (!name.isEmpty() && supported.contains(name)) {
            return name;
        }
    }
    return {};
}

} // namespace

class DevCloudServer::Private final : public ExchangeHost {
public:
    struct Route {
        QByteArray method;
        RoutePattern pattern;
        // Shared so a running handler keeps itself alive when its route is replaced.
        std::shared_ptr<const HttpHandler> handler;
        std::shared_ptr<const AsyncHttpHandler> asyncHandler;
    };
    struct SocketRoute {
        RoutePattern pattern;
        std::shared_ptr<const WebSocketRoute> route;
    };
    struct FaultQueue {
        QByteArray method;
        RoutePattern pattern;
        std::deque<Fault> faults;
    };

    explicit Private(Clock *clock);
    ~Private() override;

    void received(const std::shared_ptr<Exchange> &exchange) override;
    void answered(const Exchange &exchange, int status) override;
    Clock &clock() override { return *clockInUse; }
    qint64 maxRequestBodySize() const override { return maxBodySize; }

    void acceptConnections();
    void acceptFailed();
    void resumeAccepting();
    std::optional<Fault> takeFault(const HttpRequest &request);
    void proceed(const std::shared_ptr<Exchange> &exchange, const std::optional<Fault> &fault);
    void dispatch(const std::shared_ptr<Exchange> &exchange);
    void upgrade(const std::shared_ptr<Exchange> &exchange);
    void handOver(QTcpSocket *socket, const std::shared_ptr<const WebSocketRoute> &route, const HttpRequest &request,
                  const QString &subprotocol, quint64 journalId);
    void addRoute(const QByteArray &method, const QString &pattern, std::shared_ptr<const HttpHandler> handler,
                  std::shared_ptr<const AsyncHttpHandler> asyncHandler);
    void setJournalStatus(quint64 id, int status);

    std::unique_ptr<SystemClock> ownClock;
    Clock *clockInUse;
    QString errorString;
    qint64 maxBodySize = limits::kMaxRequestBodySize;
    int maxConnections = connectionLimit();
    int liveSockets = 0; // accepted and not yet gone, websockets among them
    Timer acceptRetry;
    QList<Route> routes;
    QList<SocketRoute> socketRoutes;
    QList<FaultQueue> faults;
    std::deque<JournalEntry> journal;
    quint64 journalBase = 1; // id of journal.front()
    // Waits of delayed answers; those still open fail when the server goes.
    struct Pause {
        Completer<void> ended;
        Timer timer;
    };
    std::vector<std::unique_ptr<Pause>> pauses;
    QPointer<QTcpServer> listener;
    // Parent of the listener, the connections and the websockets; declared last
    // so they go first, while everything they use still exists.
    std::unique_ptr<QObject> hub = std::make_unique<QObject>();
};

DevCloudServer::Private::Private(Clock *clock)
    : ownClock(clock ? nullptr : std::make_unique<SystemClock>()), clockInUse(clock ? clock : ownClock.get())
{
    auto health = [](const HttpRequest &) { return HttpResponse::json(Json{{"status", "ok"}}); };
    addRoute("GET", QStringLiteral("/health"), std::make_shared<const HttpHandler>(health), nullptr);
}

DevCloudServer::Private::~Private()
{
    for (const auto &pause : pauses) {
        pause->timer.cancel();
        if (!pause->ended.isCompleted()) {
            pause->ended.completeError(
                std::make_exception_ptr(StateError("The back end stopped before the answer's pause ended.")));
        }
    }
    hub.reset();
}

void DevCloudServer::Private::acceptConnections()
{
    while (listener && listener->hasPendingConnections()) {
        QTcpSocket *socket = listener->nextPendingConnection();
        if (liveSockets >= maxConnections) {
            // Refused with a clean answer; the socket goes once it is out.
            socket->setParent(hub.get());
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->write(busyAnswer());
            socket->disconnectFromHost();
            continue;
        }
        ++liveSockets;
        // The socket moves from the connection to a websocket on an upgrade; it is
        // counted until it is gone, whoever holds it.
        QObject::connect(socket, &QObject::destroyed, hub.get(), [this] {
            --liveSockets;
            resumeAccepting();
        });
        new HttpConnection(socket, *this, hub.get());
    }
}

void DevCloudServer::Private::acceptFailed()
{
    // Out of descriptors (or another failure of accept): wait for a connection to
    // end, or a while, instead of retrying at once in a busy loop.
    if (!listener) {
        return;
    }
    listener->pauseAccepting();
    qWarning("devcloud: accepting a connection failed: %s", qPrintable(listener->errorString()));
    acceptRetry = clockInUse->oneShot(limits::kAcceptRetryDelay, [this] { resumeAccepting(); });
}

void DevCloudServer::Private::resumeAccepting()
{
    if (listener && acceptRetry.isActive()) {
        acceptRetry.cancel();
        listener->resumeAccepting();
    }
}

void DevCloudServer::Private::received(const std::shared_ptr<Exchange> &exchange)
{
    const HttpRequest &request = exchange->request;
    // Small bodies only: a test reads what it sent, a flood of large uploads is not kept.
    const QByteArray kept = request.body.size() <= limits::kJournalBodySize ? request.body : QByteArray();
    journal.push_back({request.method, request.target, request.headers, kept, clock().now(), 0, request.body.size()});
    exchange->journalId = journalBase + journal.size() - 1;
    if (journal.size() > limits::kJournalEntries) {
        journal.pop_front();
        ++journalBase;
    }
    if (exchange->isSettled()) {
        return;
    }
    const std::optional<Fault> fault = takeFault(request);
    if (fault && fault->delay.count() > 0) {
        exchange->delay = clock().oneShot(fault->delay, [this, weak = std::weak_ptr<Exchange>(exchange), fault] {
            if (const auto live = weak.lock()) {
                proceed(live, fault);
            }
        });
        return;
    }
    proceed(exchange, fault);
}

void DevCloudServer::Private::answered(const Exchange &exchange, int status)
{
    setJournalStatus(exchange.journalId, status);
}

void DevCloudServer::Private::setJournalStatus(quint64 id, int status)
{
    if (id >= journalBase && id - journalBase < journal.size()) {
        journal[id - journalBase].status = status;
    }
}

std::optional<DevCloudServer::Fault> DevCloudServer::Private::takeFault(const HttpRequest &request)
{
    for (FaultQueue &queue : faults) {
        if (queue.faults.empty() || (!queue.method.isEmpty() && queue.method != request.method)
            || !queue.pattern.match(request.rawPath)) {
            continue;
        }
        Fault &next = queue.faults.front();
        Fault taken = next;
        if (--next.times <= 0) {
            queue.faults.pop_front();
        }
        return taken;
    }
    return std::nullopt;
}

void DevCloudServer::Private::proceed(const std::shared_ptr<Exchange> &exchange, const std::optional<Fault> &fault)
{
    const bool isUpgrade = exchange->upgradeRequested;
    if (fault) {
        if (fault->drop == Drop::BeforeResponse || (isUpgrade && fault->drop != Drop::None)) {
            exchange->drop();
            return;
        }
        if (fault->drop == Drop::InBody) {
            exchange->cut = true;
            exchange->cutAfter = fault->dropAfterBytes;
        }
        if (fault->response) {
            exchange->answer(*fault->response);
            return;
        }
        if (fault->status != 0) {
            exchange->answer(HttpResponse::error(fault->status, QStringLiteral("Injected fault.")));
            return;
        }
    }
    if (isUpgrade) {
        upgrade(exchange);
    } else {
        dispatch(exchange);
    }
}

void DevCloudServer::Private::dispatch(const std::shared_ptr<Exchange> &exchange)
{
    HttpRequest &request = exchange->request;
    QList<QByteArray> allowed;
    const Route *chosen = nullptr;
    const Route *headFallback = nullptr;
    QHash<QString, QString> parameters;
    QHash<QString, QString> fallbackParameters;
    for (const Route &route : routes) {
        auto matched = route.pattern.match(request.rawPath);
        if (!matched) {
            continue;
        }
        if (route.method == request.method) {
            chosen = &route;
            parameters = std::move(*matched);
            break;
        }
        if (request.method == "HEAD" && route.method == "GET" && !headFallback) {
            headFallback = &route;
            fallbackParameters = std::move(*matched);
        }
        allowed.append(route.method);
    }
    if (!chosen && headFallback) {
        chosen = headFallback;
        parameters = std::move(fallbackParameters);
    }
    if (!chosen) {
        if (!allowed.isEmpty()) {
            HttpResponse response = HttpResponse::error(
                405, QStringLiteral("Method %1 is not allowed on %2.").arg(QString::fromLatin1(request.method), request.path));
            response.setHeader("Allow", allowed.join(", "));
            exchange->answer(std::move(response));
            return;
        }
        for (const SocketRoute &route : socketRoutes) {
            if (route.pattern.match(request.rawPath)) {
                HttpResponse response =
                    HttpResponse::error(426, QStringLiteral("%1 expects a websocket upgrade.").arg(request.path));
                response.setHeader("Upgrade", "websocket");
                exchange->answer(std::move(response));
                return;
            }
        }
        exchange->answer(HttpResponse::error(
            404, QStringLiteral("No route for %1 %2.").arg(QString::fromLatin1(request.method), request.path)));
        return;
    }

    request.pathParameters = std::move(parameters);
    // Copies: the handler may replace or add routes while it runs.
    if (const auto handler = chosen->handler) {
        HttpResponse response;
        try {
            response = (*handler)(request);
        } catch (...) {
            response = failureResponse(request, std::current_exception());
        }
        exchange->answer(std::move(response));
        return;
    }
    qv::spawn(answerLater(chosen->asyncHandler, request, exchange), {}, QStringLiteral("DevCloudServer"));
}

void DevCloudServer::Private::upgrade(const std::shared_ptr<Exchange> &exchange)
{
    HttpRequest &request = exchange->request;
    std::shared_ptr<const WebSocketRoute> route;
    for (const SocketRoute &candidate : socketRoutes) {
        if (auto matched = candidate.pattern.match(request.rawPath)) {
            route = candidate.route;
            request.pathParameters = std::move(*matched);
            break;
        }
    }
    if (!route) {
        exchange->answer(HttpResponse::error(404, QStringLiteral("No websocket endpoint at %1.").arg(request.path)));
        return;
    }
    if (route->check) {
        try {
            route->check(request);
        } catch (...) {
            exchange->answer(failureResponse(request, std::current_exception()));
            return;
        }
    }
    const QString subprotocol = chooseSubprotocol(request, route->subprotocols);
    exchange->upgrade([this, route, request, subprotocol, id = exchange->journalId,
                       headLength = exchange->headLength](QTcpSocket *client) {
        // The websocket reads the client through the guard, which refuses unmasked frames.
        if (QTcpSocket *socket = WebSocketGuard::insert(client, headLength, hub.get())) {
            handOver(socket, route, request, subprotocol, id);
        }
    });
}

void DevCloudServer::Private::handOver(QTcpSocket *socket, const std::shared_ptr<const WebSocketRoute> &route,
                                       const HttpRequest &request, const QString &subprotocol, quint64 journalId)
{
    // One websocket server per handshake, offering just the agreed subprotocol.
    // It reads the handshake that is still waiting in the socket.
    auto *handshake = new QWebSocketServer(QStringLiteral("devcloud"), QWebSocketServer::NonSecureMode, hub.get());
    handshake->setSupportedSubprotocols(subprotocol.isEmpty() ? QStringList() : QStringList{subprotocol});
    socket->setParent(handshake);
    // A failed handshake ends with the socket deleted.
    QObject::connect(socket, &QObject::destroyed, handshake, &QObject::deleteLater);
    const QPointer<QTcpSocket> tcp = socket;
    QObject::connect(handshake, &QWebSocketServer::newConnection, handshake,
                     [this, handshake, tcp, route, request, journalId] {
                         while (handshake->hasPendingConnections()) {
                             QWebSocket *webSocket = handshake->nextPendingConnection();
                             webSocket->setParent(hub.get());
                             webSocket->setMaxAllowedIncomingMessageSize(quint64(limits::kMaxWebSocketMessageSize));
                             webSocket->setMaxAllowedIncomingFrameSize(quint64(limits::kMaxWebSocketFrameSize));
                             if (tcp && tcp->parent() == handshake) {
                                 tcp->setParent(webSocket);
                             }
                             QObject::connect(webSocket, &QWebSocket::disconnected, webSocket, &QObject::deleteLater);
                             setJournalStatus(journalId, 101);
                             if (!route->handler) {
                                 continue;
                             }
                             try {
                                 route->handler(webSocket, request);
                             } catch (const std::exception &error) {
                                 qWarning("devcloud: websocket handler of %s failed: %s", request.target.constData(),
                                          error.what());
                                 webSocket->abort();
                             }
                         }
                         handshake->deleteLater();
                     });
    handshake->handleConnection(socket);
}

void DevCloudServer::Private::addRoute(const QByteArray &method, const QString &pattern,
                                       std::shared_ptr<const HttpHandler> handler,
                                       std::shared_ptr<const AsyncHttpHandler> asyncHandler)
{
    const QByteArray upper = method.toUpper();
    for (Route &route : routes) {
        if (route.method == upper && route.pattern.text() == pattern) {
            route.handler = std::move(handler);
            route.asyncHandler = std::move(asyncHandler);
            return;
        }
    }
    routes.append({upper, RoutePattern(pattern), std::move(handler), std::move(asyncHandler)});
}

DevCloudServer::DevCloudServer(QObject *parent) : QObject(parent), _d(std::make_unique<Private>(nullptr)) {}

DevCloudServer::DevCloudServer(Clock &clock, QObject *parent) : QObject(parent), _d(std::make_unique<Private>(&clock))
{
}

DevCloudServer::~DevCloudServer() = default;

bool DevCloudServer::listen(quint16 port)
{
    if (_d->listener) {
        _d->errorString = QStringLiteral("The server is already listening.");
        return false;
    }
    auto *listener = new QTcpServer(_d->hub.get());
    if (!listener->listen(QHostAddress::LocalHost, port)) {
        _d->errorString = listener->errorString();
        delete listener;
        return false;
    }
    QObject::connect(listener, &QTcpServer::newConnection, listener, [d = _d.get()] { d->acceptConnections(); });
    QObject::connect(listener, &QTcpServer::acceptError, listener, [d = _d.get()] { d->acceptFailed(); });
    _d->listener = listener;
    _d->errorString.clear();
    return true;
}

QString DevCloudServer::errorString() const
{
    return _d->errorString;
}

quint16 DevCloudServer::port() const
{
    return _d->listener ? _d->listener->serverPort() : 0;
}

QUrl DevCloudServer::baseUrl() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    return url;
}

QUrl DevCloudServer::url(const QString &path) const
{
    QUrl result = baseUrl();
    result.setPath(path);
    return result;
}

QUrl DevCloudServer::webSocketUrl(const QString &path) const
{
    QUrl result = url(path);
    result.setScheme(QStringLiteral("ws"));
    return result;
}

Clock &DevCloudServer::clock() const
{
    return *_d->clockInUse;
}

QCoro::Task<void> DevCloudServer::pause(Clock::Duration duration)
{
    std::erase_if(_d->pauses, [](const auto &earlier) { return earlier->ended.isCompleted(); });
    auto pause = std::make_unique<Private::Pause>();
    Completer<void> ended = pause->ended;
    pause->timer = _d->clock().oneShot(duration, [ended]() mutable {
        if (!ended.isCompleted()) {
            ended.complete();
        }
    });
    _d->pauses.push_back(std::move(pause));
    // Only the completer is waited on: nothing of the server is touched after the pause.
    return ended.future();
}

void DevCloudServer::setMaxRequestBodySize(qint64 bytes)
{
    _d->maxBodySize = std::max<qint64>(bytes, 0);
}

qint64 DevCloudServer::maxRequestBodySize() const
{
    return _d->maxBodySize;
}

void DevCloudServer::addRoute(const QByteArray &method, const QString &pathPattern, HttpHandler handler)
{
    _d->addRoute(method, pathPattern, std::make_shared<const HttpHandler>(std::move(handler)), nullptr);
}

void DevCloudServer::addRoute(const QByteArray &method, const QString &pathPattern, AsyncHttpHandler handler)
{
    _d->addRoute(method, pathPattern, nullptr, std::make_shared<const AsyncHttpHandler>(std::move(handler)));
}

void DevCloudServer::addWebSocketRoute(const QString &pathPattern, WebSocketHandler handler)
{
    WebSocketRoute route;
    route.handler = [handler = std::move(handler)](QWebSocket *socket, const HttpRequest &) { handler(socket); };
    addWebSocketRoute(pathPattern, std::move(route));
}

void DevCloudServer::addWebSocketRoute(const QString &pathPattern, WebSocketRoute route)
{
    auto shared = std::make_shared<const WebSocketRoute>(std::move(route));
    for (Private::SocketRoute &existing : _d->socketRoutes) {
        if (existing.pattern.text() == pathPattern) {
            existing.route = std::move(shared);
            return;
        }
    }
    _d->socketRoutes.append({RoutePattern(pathPattern), std::move(shared)});
}

void DevCloudServer::injectFault(const QByteArray &method, const QString &pathPattern, Fault fault)
{
    if (fault.times < 1) {
        return;
    }
    const QByteArray upper = method.toUpper();
    for (Private::FaultQueue &queue : _d->faults) {
        if (queue.method == upper && queue.pattern.text() == pathPattern) {
            queue.faults.push_back(std::move(fault));
            return;
        }
    }
    _d->faults.append({upper, RoutePattern(pathPattern), {std::move(fault)}});
}

void DevCloudServer::injectFault(const QString &pathPattern, Fault fault)
{
    injectFault(QByteArray(), pathPattern, std::move(fault));
}

void DevCloudServer::clearFaults()
{
    _d->faults.clear();
}

qsizetype DevCloudServer::openConnections() const
{
    const auto connections = _d->hub->findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly);
    return std::count_if(connections.begin(), connections.end(), [](const HttpConnection *c) { return c->isOpen(); });
}

int DevCloudServer::maxConnections() const
{
    return _d->maxConnections;
}

QList<JournalEntry> DevCloudServer::journal() const
{
    return QList<JournalEntry>(_d->journal.begin(), _d->journal.end());
}

void DevCloudServer::clearJournal()
{
    _d->journalBase += _d->journal.size();
    _d->journal.clear();
}

} // namespace qv::devcloud

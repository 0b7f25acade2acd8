#include "tools/devcloud/dev_cloud_server.h"

#include "tools/devcloud/route_pattern.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <deque>
#include <exception>

namespace qv::devcloud {

namespace {

QByteArray methodName(QHttpServerRequest::Method method)
{
    using Method = QHttpServerRequest::Method;
    switch (method) {
    case Method::Get: return "GET";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Post: return "POST";
    case Method::Head: return "HEAD";
    case Method::Options: return "OPTIONS";
    case Method::Patch: return "PATCH";
    case Method::Connect: return "CONNECT";
    case Method::Trace: return "TRACE";
    default: return "UNKNOWN";
    }
}

HttpRequest toHttpRequest(const QHttpServerRequest &request)
{
    HttpRequest result;
    result.method = methodName(request.method());
    result.path = request.url().path(QUrl::FullyDecoded);
    result.query = request.query();
    result.headers = request.headers();
    result.body = request.body();
    return result;
}

HttpResponse runHandler(const DevCloudServer::HttpHandler &handler, const HttpRequest &request)
{
    try {
        return handler(request);
    } catch (const HttpError &error) {
        return HttpResponse::error(error.status(), QString::fromUtf8(error.what()));
    } catch (const std::exception &error) {
        qWarning("devcloud: handler of %s %s failed: %s", request.method.constData(),
                 qPrintable(request.path), error.what());
        return HttpResponse::error(500, QStringLiteral("Internal error: %1").arg(QString::fromUtf8(error.what())));
    } catch (...) {
        return HttpResponse::error(500, QStringLiteral("Internal error."));
    }
}

void write(QHttpServerResponder &responder, const HttpResponse &response, bool withBody)
{
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(response.status));
    for (const auto &[name, value] : response.headers) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0) {
            responder.writeHeader(name, value);
        }
    }
    // A HEAD answer still announces the length the GET body would have.
    responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
    if (withBody) {
        responder.writeBody(response.body);
    } else {
        responder.writeBody("", 0);
    }
}

} // namespace

class DevCloudServer::Private {
public:
    class Backend;

    struct Route {
        QByteArray method;
        RoutePattern pattern;
        HttpHandler handler;
    };

    Private();
    ~Private();

    void handle(const QHttpServerRequest &request, QTcpSocket *socket);
    HttpResponse dispatch(HttpRequest &request) const;
    void acceptWebSockets();

    std::unique_ptr<Backend> backend;
    QPointer<QTcpServer> listener;
    QString errorString;
    QList<Route> routes;
    QHash<QString, WebSocketHandler> webSocketRoutes;
    QHash<QString, std::deque<Fault>> faults;
};

class DevCloudServer::Private::Backend : public QAbstractHttpServer {
public:
    explicit Backend(Private *owner) : _owner(owner) {}

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        // Qt 6.4 offers websocket upgrades here first: true (with nothing written)
        // lets it complete the handshake, false makes it call missingHandler and close.
        if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
            return _owner->webSocketRoutes.contains(request.url().path(QUrl::FullyDecoded));
        }
        _owner->handle(request, socket);
        return true;
    }

    // Only reached for websocket upgrades on paths without an endpoint.
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        auto responder = makeResponder(request, socket);
        const QString path = request.url().path(QUrl::FullyDecoded);
        write(responder, HttpResponse::error(404, QStringLiteral("No websocket endpoint at %1.").arg(path)), true);
    }

public:
    static QHttpServerResponder responderFor(const QHttpServerRequest &request, QTcpSocket *socket)
    {
        return makeResponder(request, socket);
    }

private:
    Private *_owner;
};

DevCloudServer::Private::Private() : backend(std::make_unique<Backend>(this))
{
    // Qt 6.4 hands upgrades over only while this signal has a receiver;
    // handleRequest decides which paths get that far.
    QObject::connect(backend.get(), &QAbstractHttpServer::newWebSocketConnection, backend.get(),
                     [this] { acceptWebSockets(); });
}

DevCloudServer::Private::~Private() = default;

void DevCloudServer::Private::handle(const QHttpServerRequest &request, QTcpSocket *socket)
{
    HttpRequest converted = toHttpRequest(request);
    auto found = faults.find(converted.path);
    if (found == faults.end()) {
        auto responder = Backend::responderFor(request, socket);
        write(responder, dispatch(converted), converted.method != "HEAD");
        return;
    }

    Fault &next = found->front();
    const Fault fault = next;
    if (--next.times <= 0) {
        found->pop_front();
        if (found->empty()) {
            faults.erase(found);
        }
    }
    auto answer = [this, request = std::move(converted), status = fault.status](QHttpServerResponder &responder) mutable {
        const HttpResponse response = status != 0
            ? HttpResponse::error(status, QStringLiteral("Injected fault."))
            : dispatch(request);
        write(responder, response, request.method != "HEAD");
    };
    if (fault.delay.count() <= 0) {
        auto responder = Backend::responderFor(request, socket);
        answer(responder);
        return;
    }
    // The responder only writes to the socket, so it may outlive this call as
    // long as the socket is still there when the delay is over.
    auto responder = std::make_shared<QHttpServerResponder>(Backend::responderFor(request, socket));
    QTimer::singleShot(fault.delay, backend.get(),
                       [guard = QPointer<QTcpSocket>(socket), responder, answer = std::move(answer)]() mutable {
                           if (guard && guard->state() == QAbstractSocket::ConnectedState) {
                               answer(*responder);
                           }
                       });
}

HttpResponse DevCloudServer::Private::dispatch(HttpRequest &request) const
{
    QList<QByteArray> allowed;
    const Route *headFallback = nullptr;
    for (const Route &route : routes) {
        auto parameters = route.pattern.match(request.path);
        if (!parameters) {
            continue;
        }
        if (route.method == request.method) {
            request.pathParameters = std::move(*parameters);
            return runHandler(route.handler, request);
        }
        if (request.method == "HEAD" && route.method == "GET" && !headFallback) {
            headFallback = &route;
            request.pathParameters = std::move(*parameters);
        }
        allowed.append(route.method);
    }
    if (headFallback) {
        return runHandler(headFallback->handler, request);
    }
    if (!allowed.isEmpty()) {
        HttpResponse response = HttpResponse::error(
            405, QStringLiteral("Method %1 is not allowed on %2.").arg(QString::fromLatin1(request.method), request.path));
        response.setHeader("Allow", allowed.join(", "));
        return response;
    }
    if (webSocketRoutes.contains(request.path)) {
        HttpResponse response = HttpResponse::error(426, QStringLiteral("%1 expects a websocket upgrade.").arg(request.path));
        response.setHeader("Upgrade", "websocket");
        return response;
    }
    return HttpResponse::error(404, QStringLiteral("No route for %1 %2.").arg(QString::fromLatin1(request.method), request.path));
}

void DevCloudServer::Private::acceptWebSockets()
{
    while (backend->hasPendingWebSocketConnections()) {
        QWebSocket *socket = backend->nextPendingWebSocketConnection().release();
        socket->setParent(backend.get());
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        const auto handler = webSocketRoutes.constFind(socket->requestUrl().path(QUrl::FullyDecoded));
        if (handler == webSocketRoutes.constEnd()) {
            socket->abort(); // handleRequest lets only served paths through
            continue;
        }
        (*handler)(socket);
    }
}

DevCloudServer::DevCloudServer(QObject *parent) : QObject(parent), _d(std::make_unique<Private>())
{
    addRoute("GET", QStringLiteral("/health"), [](const HttpRequest &) {
        return HttpResponse::json(Json{{"status", "ok"}});
    });
}

DevCloudServer::~DevCloudServer() = default;

bool DevCloudServer::listen(quint16 port)
{
    if (_d->listener) {
        _d->errorString = QStringLiteral("The server is already listening.");
        return false;
    }
    auto *listener = new QTcpServer(_d->backend.get());
    if (!listener->listen(QHostAddress::LocalHost, port)) {
        _d->errorString = listener->errorString();
        delete listener;
        return false;
    }
    _d->backend->bind(listener);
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

void DevCloudServer::addRoute(const QByteArray &method, const QString &pathPattern, HttpHandler handler)
{
    const QByteArray upper = method.toUpper();
    for (Private::Route &route : _d->routes) {
        if (route.method == upper && route.pattern.text() == pathPattern) {
            route.handler = std::move(handler);
            return;
        }
    }
    _d->routes.append({upper, RoutePattern(pathPattern), std::move(handler)});
}

void DevCloudServer::addWebSocketRoute(const QString &path, WebSocketHandler handler)
{
    _d->webSocketRoutes.insert(path, std::move(handler));
}

void DevCloudServer::injectFault(const QString &path, Fault fault)
{
    if (fault.times > 0) {
        _d->faults[path].push_back(fault);
    }
}

void DevCloudServer::clearFaults()
{
    _d->faults.clear();
}

} // namespace qv::devcloud

#pragma once

#include "runtime/async/clock.h"
#include "tools/devcloud/http_message.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

QT_FORWARD_DECLARE_CLASS(QWebSocket)

namespace qv::devcloud {

// One request as the server received it, and the status it answered.
struct JournalEntry {
    QByteArray method;
    QByteArray target; // as sent: raw path and query
    HttpHeaders headers;
    // Empty when the body was refused as too large, or too large to keep (see bodySize).
    QByteArray body;
    Clock::TimePoint time; // when the request was complete, on the server's clock
    // The status of the answer once its head went out (101 for an accepted
    // websocket); 0 while unanswered and when the connection was dropped first.
    int status = 0;
    qint64 bodySize = 0; // of the body as received
};

// The local stand-in for the cloud back end: HTTP routes and websocket
// endpoints on one loopback port, served by our own small HTTP/1.1 server
// (keep-alive, pipelining, streamed bodies, upgrades). Tests run it in-process
// on port 0.
class DevCloudServer : public QObject {
    Q_OBJECT

public:
    // A handler answers synchronously; throwing HttpError answers its response
    // (by default a JSON error body with its status), any other exception
    // answers 500 with {"error": ...}.
    using HttpHandler = std::function<HttpResponse(const HttpRequest &)>;
    // The same, answering when its task finishes. Other requests go on being
    // served meanwhile; answers on one connection still leave in request order.
    using AsyncHttpHandler = std::function<QCoro::Task<HttpResponse>(const HttpRequest &)>;
    // Gets an accepted websocket that the server owns and deletes once it disconnects.
    using WebSocketHandler = std::function<void(QWebSocket *)>;
    // The same, with the upgrade request (headers, raw target, path parameters).
    using WebSocketRequestHandler = std::function<void(QWebSocket *, const HttpRequest &)>;

    struct WebSocketRoute {
        // Runs before the handshake; throwing HttpError refuses the upgrade with
        // that answer (401, 403, ...). Optional.
        std::function<void(const HttpRequest &)> check;
        // The subprotocols this endpoint speaks: the first one the client offers
        // in "Sec-WebSocket-Protocol" that is listed here is agreed on. A client
        // offering none of them gets no subprotocol.
        QStringList subprotocols;
        WebSocketRequestHandler handler;
    };

    enum class Drop {
        None,
        BeforeResponse, // the connection closes instead of answering
        InBody,         // the head and part of the body go out, then the connection closes
    };

    // A scripted misbehaviour for the next `times` requests that match it: each
    // waits `delay` on the server's clock, then answers `response` (or `status`
    // with a JSON error body), drops the connection, or is handled normally.
    struct Fault {
        int times = 1;
        int status = 0; // 0: the route answers (unless `response` is set)
        std::chrono::milliseconds delay{0};
        Drop drop = Drop::None;
        // Drop::InBody: body bytes sent before the cut; negative: half the body.
        qint64 dropAfterBytes = -1;
        // Answered instead of the generic error body: any status, shape and content type.
        std::optional<HttpResponse> response{};
    };

    // Uses the system clock.
    explicit DevCloudServer(QObject *parent = nullptr);
    // Uses `clock` (which must outlive the server) for delays, pauses and the journal.
    explicit DevCloudServer(Clock &clock, QObject *parent = nullptr);
    ~DevCloudServer() override;

    // Listens on 127.0.0.1 only; port 0 picks a free port. False (see
    // errorString()) when the port cannot be bound or the server already listens.
    bool listen(quint16 port = 0);
    QString errorString() const;
    quint16 port() const;
    QUrl baseUrl() const;
    QUrl url(const QString &path) const;
    QUrl webSocketUrl(const QString &path) const;

    // The clock stand-ins use for expiries.
    Clock &clock() const;

    // Resumes after `duration` on the server's clock: the wait of a delayed answer. When
    // the server goes first the wait fails with StateError (on a later turn), so the
    // answer's task ends with the server instead of waiting on a clock nobody advances.
    QCoro::Task<void> pause(Clock::Duration duration);

    // Requests with a longer body are refused with 413 (and the connection
    // closes, its body unread). limits::kMaxRequestBodySize unless set.
    void setMaxRequestBodySize(qint64 bytes);
    qint64 maxRequestBodySize() const;

    // Routes are tried in the order they were added, on the raw path (see
    // RoutePattern); adding the same method and pattern again replaces the
    // handler, also from inside that handler while it runs. A HEAD request falls
    // back to the GET route and gets its headers without the body.
    void addRoute(const QByteArray &method, const QString &pathPattern, HttpHandler handler);
    void addRoute(const QByteArray &method, const QString &pathPattern, AsyncHttpHandler handler);
    // Upgrades on paths matching `pathPattern` go to the route; adding the same
    // pattern again replaces it. Upgrades on other paths are refused with 404, a
    // plain request on an endpoint with 426.
    void addWebSocketRoute(const QString &pathPattern, WebSocketHandler handler);
    void addWebSocketRoute(const QString &pathPattern, WebSocketRoute route);

    // Faults queue up per method and route pattern: a request takes the next
    // fault of the first queue (in the order they were first injected) whose
    // method and pattern it matches. An empty method matches every method;
    // websocket upgrades count as GET. A fault with `times` below 1 is ignored.
    void injectFault(const QByteArray &method, const QString &pathPattern, Fault fault);
    // Any method, on `pathPattern`.
    void injectFault(const QString &pathPattern, Fault fault);
    void clearFaults();

    // HTTP connections still being served (upgraded ones are websockets then).
    qsizetype openConnections() const;
    // Connections served at once, websockets among them; one more is answered 503.
    int maxConnections() const;

    // Every complete request in arrival order (the latest 1000; see server_limits.h).
    QList<JournalEntry> journal() const;
    void clearJournal();

private:
    class Private;
    std::unique_ptr<Private> _d;
};

} // namespace qv::devcloud

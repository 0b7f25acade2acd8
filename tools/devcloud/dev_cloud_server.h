#pragma once

#include "tools/devcloud/http_message.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

QT_FORWARD_DECLARE_CLASS(QWebSocket)

namespace qv::devcloud {

// The local stand-in for the cloud back end: HTTP routes and websocket
// endpoints on one loopback port. Tests run it in-process on port 0.
class DevCloudServer : public QObject {
    Q_OBJECT

public:
    // A handler answers synchronously; throwing HttpError answers its status,
    // any other exception answers 500, both with a JSON error body.
    using HttpHandler = std::function<HttpResponse(const HttpRequest &)>;
    // Gets an accepted websocket that the server owns and deletes once it disconnects.
    using WebSocketHandler = std::function<void(QWebSocket *)>;

    // A scripted misbehaviour for the next `times` HTTP requests on one path:
    // each waits `delay`, then answers `status` with a JSON error body, or is
    // handled normally when `status` is 0.
    struct Fault {
        int times = 1;
        int status = 0;
        std::chrono::milliseconds delay{0};
    };

    explicit DevCloudServer(QObject *parent = nullptr);
    ~DevCloudServer() override;

    // Listens on 127.0.0.1 only; port 0 picks a free port. False (see
    // errorString()) when the port cannot be bound or the server already listens.
    bool listen(quint16 port = 0);
    QString errorString() const;
    quint16 port() const;
    QUrl baseUrl() const;
    QUrl url(const QString &path) const;
    QUrl webSocketUrl(const QString &path) const;

    // Routes are tried in the order they were added; adding the same method and
    // pattern again replaces the handler. A HEAD request falls back to the GET
    // route and gets its headers without the body.
    void addRoute(const QByteArray &method, const QString &pathPattern, HttpHandler handler);
    // Upgrades on `path` (exact) go to `handler`; upgrades on other paths are
    // refused with 404 before the handshake.
    void addWebSocketRoute(const QString &path, WebSocketHandler handler);

    // Faults on one path queue up: each request takes the next one. A fault
    // with `times` below 1 is ignored; websocket upgrades never take faults.
    void injectFault(const QString &path, Fault fault);
    void clearFaults();

private:
    class Private;
    std::unique_ptr<Private> _d;
};

} // namespace qv::devcloud

#include "packages/auth0_client/loopback_redirect.h"

#include "packages/auth0_client/auth0_errors.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace qv::auth0 {

namespace {

constexpr qsizetype kMaxRequestHead = 16 * 1024;

const QByteArray kDonePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>quorvane</title></head>"
    "<body style=\"font-family:sans-serif;text-align:center;margin-top:20vh\">"
    "<h2>You can close this window.</h2><p>Return to quorvane to continue.</p></body></html>";

void answer(QTcpSocket *socket, const QByteArray &status, const QByteArray &body)
{
    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                  + QByteArray::number(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

} // namespace

LoopbackRedirect::LoopbackRedirect() : _server(std::make_unique<QTcpServer>()) {}

LoopbackRedirect::~LoopbackRedirect()
{
    if (!_arrival.isCompleted()) {
        _arrival.completeError(std::make_exception_ptr(WebAuthError(QString::fromLatin1(WebAuthError::kCancelled),
                                                                  QStringLiteral("The login was left unfinished."), false)));
    }
}

bool LoopbackRedirect::listen()
{
    if (!_server->listen(QHostAddress::LocalHost, 0)) {
        return false;
    }
    QObject::connect(_server.get(), &QTcpServer::newConnection, _server.get(), [this] {
        while (QTcpSocket *socket = _server->nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
        }
    });
    return true;
}

QUrl LoopbackRedirect::redirectUri() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server->serverPort()).arg(QLatin1StringView(kPath)));
}

void LoopbackRedirect::abandon(std::exception_ptr error)
{
    _server->close();
    if (!_arrival.isCompleted()) {
        _arrival.completeError(std::move(error));
    }
}

void LoopbackRedirect::serve(QTcpSocket *socket)
{
    if (socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    if (head.size() > kMaxRequestHead) {
        socket->setProperty("answered", true);
        answer(socket, "431 Request Header Fields Too Large", {});
        return;
    }
    if (!head.contains("\r\n\r\n")) {
        socket->setProperty("head", head);
        return;
    }
    socket->setProperty("answered", true);
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    if (requestLine.size() != 3 || requestLine[0] != "GET") {
        answer(socket, "405 Method Not Allowed", {});
        return;
    }
    const QUrl target(QString::fromLatin1(requestLine[1]));
    if (target.path() != QLatin1StringView(kPath) || _arrival.isCompleted()) {
        answer(socket, "404 Not Found", {});
        return;
    }
    answer(socket, "200 OK", kDonePage);
    _server->close();
    _arrival.complete(QUrlQuery(target));
}

} // namespace qv::auth0

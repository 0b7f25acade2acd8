#include "tools/devcloud/websocket_guard.h"


#include <QSocketNotifier>
#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::devcloud {

namespace {

// What is read from either side at once, and the most that waits for the websocket.
constexpr qint64 kPiece = 64 * 1024;
constexpr qint64 kMaxWaiting = 4 * kPiece;

// A close frame from the server (never masked) with status 1002, protocol error.
const QByteArray kProtocolErrorClose("\x88\x02\x03\xea", 4);

} // namespace

QTcpSocket *WebSocketGuard::insert(QTcpSocket *client, qsizetype handshakeLength, QObject *parent)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        client->abort();
        client->deleteLater();
        return nullptr;
    }
    auto *server = new QTcpSocket();
    if (!server->setSocketDescriptor(pair[1])) {
        delete server;
        ::close(pair[0]);
        ::close(pair[1]);
        client->abort();
        client->deleteLater();
        return nullptr;
    }
    new WebSocketGuard(client, pair[0], handshakeLength, parent);
    return server;
}

WebSocketGuard::WebSocketGuard(QTcpSocket *client, int near, qsizetype handshakeLength, QObject *parent)
    : QObject(parent), _client(client), _near(near), _readable(new QSocketNotifier(near, QSocketNotifier::Read, this)),
      _writable(new QSocketNotifier(near, QSocketNotifier::Write, this)), _passThrough(handshakeLength)
{
    _client->setParent(this);
    _writable->setEnabled(false);
    connect(_client, &QTcpSocket::readyRead, this, &WebSocketGuard::readClient);
    connect(_client, &QTcpSocket::disconnected, this, &WebSocketGuard::finish);
    connect(_readable, &QSocketNotifier::activated, this, &WebSocketGuard::readServer);
    connect(_writable, &QSocketNotifier::activated, this, &WebSocketGuard::flushToServer);
    QMetaObject::invokeMethod(this, &WebSocketGuard::readClient, Qt::QueuedConnection);
}

WebSocketGuard::~WebSocketGuard()
{
    if (_near >= 0) {
        ::close(_near);
    }
}

void WebSocketGuard::readClient()
{
    while (!_finished && _toServer.size() < kMaxWaiting && _client->bytesAvailable() > 0) {
        const QByteArray bytes = _client->read(std::min(_client->bytesAvailable(), kPiece));
        if (!inspect(bytes)) {
            refuseUnmasked();
            return;
        }
        _toServer += bytes;
        flushToServer();
    }
}

bool WebSocketGuard::inspect(const QByteArray &bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        if (_passThrough > 0) {
            const qint64 step = std::min<qint64>(_passThrough, bytes.size() - at);
            _passThrough -= step;
            at += step;
            continue;
        }
        if (_skip > 0) {
            const quint64 step = std::min<quint64>(_skip, quint64(bytes.size() - at));
            _skip -= step;
            at += qsizetype(step);
            continue;
        }
        _header += bytes[at++];
        if (_header.size() < 2) {
            continue;
        }
        if ((static_cast<unsigned char>(_header[1]) & 0x80) == 0) {
            return false;
        }
        const int shortLength = static_cast<unsigned char>(_header[1]) & 0x7f;
        const qsizetype headerSize = shortLength == 126 ? 4 : shortLength == 127 ? 10 : 2;
        if (_header.size() < headerSize) {
            continue;
        }
        quint64 length = shortLength;
        if (headerSize > 2) {
            length = 0;
            for (qsizetype i = 2; i < headerSize; ++i) {
                length = (length << 8) | static_cast<unsigned char>(_header[i]);
            }
        }
        _skip = 4 + length; // the masking key, then the payload
        _header.clear();
    }
    return true;
}

void WebSocketGuard::flushToServer()
{
    while (!_toServer.isEmpty() && _near >= 0) {
        const ssize_t written = ::write(_near, _toServer.constData(), size_t(_toServer.size()));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            finish();
            return;
        }
        _toServer.remove(0, written);
    }
    _writable->setEnabled(!_toServer.isEmpty());
    if (_toServer.isEmpty() && _client->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(this, &WebSocketGuard::readClient, Qt::QueuedConnection);
    }
}

void WebSocketGuard::readServer()
{
    char buffer[kPiece];
    while (!_finished) {
        const ssize_t got = ::read(_near, buffer, sizeof buffer);
        if (got > 0) {
            _client->write(buffer, got);
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // The websocket closed its end: what it wrote goes out, then the connection ends.
        _client->disconnectFromHost();
        finish();
        return;
    }
}

void WebSocketGuard::refuseUnmasked()
{
    qWarning("devcloud: a websocket client sent an unmasked frame; the connection is closed (1002).");
    _client->write(kProtocolErrorClose);
    _client->disconnectFromHost();
    finish();
}

void WebSocketGuard::finish()
{
    if (_finished) {
        return;
    }
    _finished = true;
    _readable->setEnabled(false);
    _writable->setEnabled(false);
    // The websocket sees its connection end and goes too.
    ::close(std::exchange(_near, -1));
    if (_client->state() == QAbstractSocket::UnconnectedState) {
        deleteLater();
    } else {
        connect(_client, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        _client->disconnectFromHost();
    }
}

} // namespace qv::devcloud

#pragma once

#include <QByteArray>
#include <QObject>

QT_FORWARD_DECLARE_CLASS(QSocketNotifier)
QT_FORWARD_DECLARE_CLASS(QTcpSocket)

namespace qv::devcloud {

// Stands between a client's connection and the websocket that serves it: passes the
// handshake and every masked frame through, and ends the connection with close code
// 1002 at the first frame a client sends unmasked, before the websocket sees any of
// it. (Qt's server sockets accept unmasked client frames.)
class WebSocketGuard : public QObject {
    Q_OBJECT

public:
    // Takes `client` over (its first `handshakeLength` unread bytes are the
    // handshake) and returns the socket the websocket server reads instead, or
    // nullptr when no such socket can be made (`client` is aborted then). The guard
    // goes when either side closes.
    static QTcpSocket *insert(QTcpSocket *client, qsizetype handshakeLength, QObject *parent);

    ~WebSocketGuard() override;

private:
    WebSocketGuard(QTcpSocket *client, int near, qsizetype handshakeLength, QObject *parent);

    void readClient();
    // False when a frame is unmasked.
    bool inspect(const QByteArray &bytes);
    void flushToServer();
    void readServer();
    void refuseUnmasked();
    void finish();

    QTcpSocket *_client;
    int _near; // our end of the pair; the websocket reads the other one
    QSocketNotifier *_readable;
    QSocketNotifier *_writable;
    QByteArray _toServer;
    qint64 _passThrough;   // handshake bytes still to pass unread
    QByteArray _header;    // of the frame being read
    quint64 _skip = 0;     // masking key and payload still to pass
    bool _finished = false;
};

} // namespace qv::devcloud

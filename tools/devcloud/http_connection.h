#pragma once

#include "runtime/async/clock.h"
#include "tools/devcloud/http_message.h"
#include "tools/devcloud/request_head.h"

#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

QT_FORWARD_DECLARE_CLASS(QTcpSocket)

namespace qv::devcloud {

class HttpConnection;

namespace detail {
struct BodyChannel;
}

// One request on a connection and what becomes of it. Answers leave in request
// order, so a settled exchange waits until every earlier one has gone out.
class Exchange {
public:
    HttpRequest request;
    int minorVersion = 1; // of the request's HTTP/1.x
    // A websocket handshake: settled by answering (a refusal) or upgrade().
    bool upgradeRequested = false;
    qsizetype headLength = 0; // of the upgrade request, still unread in the socket
    // The connection closes once this answer is out (the client asked for it,
    // or reading stopped at this request).
    bool closeAfter = false;
    // Cut the connection in the middle of the body: after `cutAfter` body bytes,
    // or halfway when it is negative.
    bool cut = false;
    qint64 cutAfter = -1;
    quint64 journalId = 0;
    // A scripted delay; cancelled with the exchange.
    Timer delay;

    bool isSettled() const { return _outcome != Outcome::Pending; }
    // Each of these settles the exchange; the first one counts.
    void answer(HttpResponse response);
    void drop();
    // Hands the raw socket to `takeOver` once every earlier answer is out; the
    // connection is done with it then.
    void upgrade(std::function<void(QTcpSocket *)> takeOver);

private:
    friend class HttpConnection;
    enum class Outcome { Pending, Answer, Drop, Upgrade };

    void settle(Outcome outcome);

    Outcome _outcome = Outcome::Pending;
    HttpResponse _response;
    std::function<void(QTcpSocket *)> _takeOver;
    QPointer<HttpConnection> _connection;
};

// What a connection needs from its server.
class ExchangeHost {
public:
    virtual ~ExchangeHost() = default;
    // A request is complete: settle the exchange now or later. An exchange the
    // connection has already settled (a refused body) is only to be recorded.
    virtual void received(const std::shared_ptr<Exchange> &exchange) = 0;
    // The head of the exchange's answer went out.
    virtual void answered(const Exchange &exchange, int status) = 0;
    virtual Clock &clock() = 0;
    virtual qint64 maxRequestBodySize() const = 0;
};

// One HTTP/1.1 connection: reads pipelined requests, answers them in order,
// streams bodies and hands websocket upgrades over. Deletes itself once the
// socket is gone.
class HttpConnection : public QObject {
    Q_OBJECT

public:
    HttpConnection(QTcpSocket *socket, ExchangeHost &host, QObject *parent);
    ~HttpConnection() override;

    // Sends every settled answer at the front of the queue.
    void pump();
    // Still serving: not closing, not handed over, the client still there.
    bool isOpen() const { return _socket && !_closing; }

private:
    struct Stream {
        std::shared_ptr<detail::BodyChannel> channel;
        qint64 length = -1; // -1: unknown, sent chunked or ended by closing
        bool chunked = false;
        qint64 sent = 0;
        qint64 cutAt = -1;
        bool closeAfter = false;
    };

    void readRequests();
    void readSome();
    std::shared_ptr<Exchange> makeExchange(const RequestHead &head, QByteArray body);
    void enqueue(const std::shared_ptr<Exchange> &exchange);
    void refuse(int status, const QString &message);
    // False when the answer continues as a stream or the connection closed.
    bool sendAnswer(Exchange &exchange);
    bool writeStreamPiece(const QByteArray &piece);
    void endStream(bool failed);
    void handOver(Exchange &exchange);
    void close();
    void socketGone();
    // Starts the time limit of what the connection waits for now (a head, a body, the
    // next request), or stops it while an answer is under way.
    void updateDeadline();
    void deadlinePassed();

    QTcpSocket *_socket;
    ExchangeHost &_host;
    std::deque<std::shared_ptr<Exchange>> _queue;
    std::optional<RequestHead> _head; // read, its body still arriving
    QByteArray _body;
    std::optional<Stream> _stream;
    bool _reading = true;
    bool _closing = false;
    bool _pumping = false;
    enum class Waiting { Nothing, Head, Body, NextRequest };
    Waiting _waiting = Waiting::Nothing;
    bool _servedOne = false; // a whole head has arrived on this connection
    Timer _deadline;
};

} // namespace qv::devcloud

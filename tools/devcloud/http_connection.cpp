#include "tools/devcloud/http_connection.h"

#include "runtime/async/spawn.h"
#include "tools/devcloud/body_writer.h"
#include "tools/devcloud/server_limits.h"

#include <QTcpSocket>

#include <algorithm>
#include <utility>

namespace qv::devcloud {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 418: return "I'm a teapot";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

// Statuses whose answers never carry a body.
bool isBodiless(int status)
{
    return status < 200 || status == 204 || status == 304;
}

bool asksToClose(const HttpHeaders &headers)
{
    for (const QByteArray &token : headerValue(headers, "Connection").split(',')) {
        if (token.trimmed().compare("close", Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

std::optional<qint64> declaredLength(const HttpResponse &response)
{
    const QByteArray value = response.header("Content-Length");
    bool ok = false;
    const qint64 length = value.toLongLong(&ok);
    if (!ok || length < 0) {
        return std::nullopt;
    }
    return length;
}

QCoro::Task<void> produceBody(BodyProducer producer, std::shared_ptr<detail::BodyChannel> channel)
{
    bool failed = false;
    try {
        BodyWriter writer(channel);
        auto task = producer(writer);
        co_await std::move(task);
    } catch (const std::exception &error) {
        qWarning("devcloud: a streamed body failed: %s", error.what());
        failed = true;
    } catch (...) {
        qWarning("devcloud: a streamed body failed.");
        failed = true;
    }
    if (channel->open && channel->finished) {
        const auto finished = channel->finished;
        finished(failed);
    }
}

} // namespace

void Exchange::answer(HttpResponse response)
{
    if (isSettled()) {
        return;
    }
    _response = std::move(response);
    settle(Outcome::Answer);
}

void Exchange::drop()
{
    settle(Outcome::Drop);
}

void Exchange::upgrade(std::function<void(QTcpSocket *)> takeOver)
{
    if (isSettled()) {
        return;
    }
    _takeOver = std::move(takeOver);
    settle(Outcome::Upgrade);
}

void Exchange::settle(Outcome outcome)
{
    if (isSettled()) {
        return;
    }
    _outcome = outcome;
    if (_connection) {
        _connection->pump();
    }
}

HttpConnection::HttpConnection(QTcpSocket *socket, ExchangeHost &host, QObject *parent)
    : QObject(parent), _socket(socket), _host(host)
{
    _socket->setParent(this);
    connect(_socket, &QTcpSocket::readyRead, this, &HttpConnection::readRequests);
    connect(_socket, &QTcpSocket::disconnected, this, &HttpConnection::socketGone);
    // Bytes may have arrived before the connection was made.
    QMetaObject::invokeMethod(this, &HttpConnection::readRequests, Qt::QueuedConnection);
}

HttpConnection::~HttpConnection()
{
    if (_stream) {
        _stream->channel->close();
    }
    _queue.clear();
}

void HttpConnection::readRequests()
{
    readSome();
    updateDeadline();
}

void HttpConnection::readSome()
{
    while (_reading && !_closing && _socket) {
        if (!_head) {
            const qint64 available = _socket->bytesAvailable();
            if (available <= 0) {
                return;
            }
            // Peeked, not read: an upgrade leaves its handshake for the websocket server.
            const QByteArray received = _socket->peek(std::min<qint64>(available, limits::kMaxHeadSize + 1024));
            HeadParse parsed = parseRequestHead(received, limits::kMaxHeadSize);
            if (parsed.status == HeadParse::Status::Incomplete) {
                return;
            }
            if (parsed.status == HeadParse::Status::Invalid) {
                refuse(parsed.errorStatus, parsed.error);
                return;
            }
            if (parsed.head.isWebSocketUpgrade()) {
                _reading = false;
                auto exchange = makeExchange(parsed.head, {});
                exchange->upgradeRequested = true;
                exchange->headLength = parsed.length;
                exchange->closeAfter = true;
                enqueue(exchange);
                return;
            }
            _socket->skip(parsed.length);
            if (parsed.head.contentLength > _host.maxRequestBodySize()) {
                // The body stays unread, so nothing after it on this connection can be parsed.
                _reading = false;
                auto exchange = makeExchange(parsed.head, {});
                exchange->closeAfter = true;
                exchange->answer(HttpResponse::error(
                    413, QStringLiteral("The request body is larger than %1 bytes.").arg(_host.maxRequestBodySize())));
                enqueue(exchange);
                return;
            }
            if (parsed.head.minorVersion >= 1 && parsed.head.contentLength > 0 && _queue.empty()
                && headerValue(parsed.head.headers, "Expect").compare("100-continue", Qt::CaseInsensitive) == 0) {
                _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            _head = std::move(parsed.head);
            _body.clear();
            _servedOne = true;
        }
        const qint64 missing = _head->contentLength - _body.size();
        if (missing > 0) {
            // Only what is there: read() sizes its buffer by the limit it is given.
            _body.append(_socket->read(std::min(missing, _socket->bytesAvailable())));
            if (_body.size() < _head->contentLength) {
                return;
            }
        }
        auto exchange = makeExchange(*_head, std::exchange(_body, {}));
        if (!_head->keepsConnection()) {
            exchange->closeAfter = true;
            _reading = false;
        }
        _head.reset();
        enqueue(exchange);
    }
}

std::shared_ptr<Exchange> HttpConnection::makeExchange(const RequestHead &head, QByteArray body)
{
    auto exchange = std::make_shared<Exchange>();
    exchange->minorVersion = head.minorVersion;
    exchange->request.method = head.method;
    setRequestTarget(exchange->request, head.target);
    exchange->request.headers = head.headers;
    exchange->request.body = std::move(body);
    return exchange;
}

void HttpConnection::enqueue(const std::shared_ptr<Exchange> &exchange)
{
    exchange->_connection = this;
    _queue.push_back(exchange);
    _host.received(exchange);
    pump();
}

void HttpConnection::refuse(int status, const QString &message)
{
    _reading = false;
    auto exchange = std::make_shared<Exchange>();
    exchange->closeAfter = true;
    exchange->answer(HttpResponse::error(status, message));
    exchange->_connection = this;
    _queue.push_back(exchange);
    pump();
}

void HttpConnection::updateDeadline()
{
    Waiting now = Waiting::Nothing;
    if (_reading && !_closing && _socket && !_stream) {
        if (_head) {
            now = Waiting::Body;
        } else if (_socket->bytesAvailable() > 0 || !_servedOne) {
            now = Waiting::Head;
        } else if (_queue.empty()) {
            now = Waiting::NextRequest;
        }
    }
    if (now == _waiting) {
        return;
    }
    _waiting = now;
    _deadline.cancel();
    const Clock::Duration limit = now == Waiting::Head   ? Clock::Duration(limits::kHeadTimeout)
                                  : now == Waiting::Body ? Clock::Duration(limits::kBodyTimeout)
                                                         : Clock::Duration(limits::kIdleTimeout);
    if (now != Waiting::Nothing) {
        _deadline = _host.clock().oneShot(limit, [this] { deadlinePassed(); });
    }
}

void HttpConnection::deadlinePassed()
{
    const Waiting waited = std::exchange(_waiting, Waiting::Nothing);
    if (waited == Waiting::NextRequest) {
        // Nothing was asked: the connection just ends, as a kept-alive one may.
        close();
        return;
    }
    _head.reset();
    _body.clear();
    refuse(408, waited == Waiting::Head ? QStringLiteral("The request head did not arrive in time.")
                                        : QStringLiteral("The request body did not arrive in time."));
}

void HttpConnection::pump()
{
    // Settling an exchange or ending a stream from inside pump() lands here
    // again; the running loop picks the change up.
    if (_pumping) {
        return;
    }
    _pumping = true;
    while (!_closing && _socket && !_stream && !_queue.empty()) {
        const std::shared_ptr<Exchange> head = _queue.front();
        if (head->_outcome == Exchange::Outcome::Pending) {
            break;
        }
        if (head->_outcome == Exchange::Outcome::Drop) {
            close();
            break;
        }
        if (head->_outcome == Exchange::Outcome::Upgrade) {
            _pumping = false;
            handOver(*head);
            return;
        }
        if (sendAnswer(*head)) {
            _queue.pop_front();
            if (head->closeAfter) {
                close();
            }
        }
    }
    _pumping = false;
    updateDeadline();
}

bool HttpConnection::sendAnswer(Exchange &exchange)
{
    HttpResponse &response = exchange._response;
    const bool withBody = exchange.request.method != "HEAD" && !isBodiless(response.status);
    exchange.closeAfter = exchange.closeAfter || asksToClose(response.headers);

    std::optional<qint64> length = response.body.size();
    if (response.stream) {
        length = declaredLength(response);
    }
    // HTTP/1.0 knows no chunks: a body of unknown length ends with the connection.
    const bool chunked = !length && exchange.minorVersion >= 1;
    exchange.closeAfter = exchange.closeAfter || (!length && !chunked);

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    for (const auto &[name, value] : response.headers) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0
            && name.compare("Transfer-Encoding", Qt::CaseInsensitive) != 0
            && name.compare("Connection", Qt::CaseInsensitive) != 0) {
            head += name + ": " + value + "\r\n";
        }
    }
    if (!isBodiless(response.status)) {
        // A HEAD answer still announces the length the GET body would have.
        if (length) {
            head += "Content-Length: " + QByteArray::number(*length) + "\r\n";
        } else if (chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        }
    }
    if (exchange.closeAfter) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    _socket->write(head);
    _host.answered(exchange, response.status);

    if (!withBody) {
        return true;
    }
    const qint64 bodyLength = length.value_or(0);
    const qint64 cutAt = !exchange.cut ? -1 : exchange.cutAfter >= 0 ? exchange.cutAfter : bodyLength / 2;
    if (!response.stream) {
        if (cutAt >= 0) {
            _socket->write(response.body.first(std::min(cutAt, bodyLength)));
            close();
            return false;
        }
        _socket->write(response.body);
        return true;
    }

    auto channel = std::make_shared<detail::BodyChannel>();
    channel->clock = &_host.clock();
    channel->write = [this](const QByteArray &piece) { return writeStreamPiece(piece); };
    channel->cut = [this] { close(); };
    channel->finished = [this](bool failed) { endStream(failed); };
    _stream = Stream{channel, length.value_or(-1), chunked, 0, cutAt, exchange.closeAfter};
    if (cutAt == 0) {
        close();
        return false;
    }
    qv::spawn(produceBody(response.stream, channel), {}, QStringLiteral("DevCloudServer"));
    return false;
}

bool HttpConnection::writeStreamPiece(const QByteArray &piece)
{
    if (!_stream || _closing || !_socket) {
        return false;
    }
    Stream &stream = *_stream;
    QByteArray data = piece;
    // Past its Content-Length a body has ended: the producer is told to stop, so an
    // endless one does not spin on pieces that all go nowhere.
    const bool overlong = stream.length >= 0 && stream.sent + data.size() > stream.length;
    if (overlong) {
        qWarning("devcloud: a streamed body is longer than its Content-Length; the rest is dropped.");
        data.truncate(stream.length - stream.sent);
    }
    const bool cutting = stream.cutAt >= 0 && stream.sent + data.size() >= stream.cutAt;
    if (cutting) {
        data.truncate(stream.cutAt - stream.sent);
    }
    if (!data.isEmpty()) {
        if (stream.chunked) {
            _socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
        } else {
            _socket->write(data);
        }
        stream.sent += data.size();
    }
    if (cutting) {
        close();
        return false;
    }
    return !overlong;
}

void HttpConnection::endStream(bool failed)
{
    if (!_stream) {
        return;
    }
    const Stream stream = *std::exchange(_stream, std::nullopt);
    stream.channel->close();
    // A body that failed or fell short of its length cannot be mended on the
    // wire: the client sees the connection end early.
    if (failed || (stream.length >= 0 && stream.sent < stream.length)) {
        close();
        return;
    }
    if (stream.chunked) {
        _socket->write("0\r\n\r\n");
    }
    _queue.pop_front();
    if (stream.closeAfter) {
        close();
        return;
    }
    pump();
}

void HttpConnection::handOver(Exchange &exchange)
{
    auto takeOver = std::move(exchange._takeOver);
    _queue.clear();
    _closing = true;
    _deadline.cancel();
    QTcpSocket *socket = std::exchange(_socket, nullptr);
    socket->disconnect(this);
    socket->setParent(nullptr);
    takeOver(socket);
    deleteLater();
}

void HttpConnection::close()
{
    if (_closing) {
        return;
    }
    _closing = true;
    _reading = false;
    _deadline.cancel();
    if (_stream) {
        std::exchange(_stream, std::nullopt)->channel->close();
    }
    // Settled answers nobody will read: their pending work ends with them.
    _queue.clear();
    if (_socket) {
        _socket->disconnectFromHost(); // after what is written so far has gone out
    }
}

void HttpConnection::socketGone()
{
    _reading = false;
    _closing = true;
    _deadline.cancel();
    if (_stream) {
        std::exchange(_stream, std::nullopt)->channel->close();
    }
    _queue.clear();
    deleteLater();
}

} // namespace qv::devcloud

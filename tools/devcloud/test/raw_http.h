#pragma once

#include "tools/devcloud/http_message.h"

#include "testkit/testkit.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace qv::devcloud::test {

// One answer as it came over the wire.
struct RawResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    bool complete = false; // false: the bytes ended inside this answer

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
};

// Splits the bytes a connection received into answers, reading bodies by their
// Content-Length or chunks. An answer cut short comes last, marked incomplete.
inline QList<RawResponse> parseResponses(const QByteArray &bytes)
{
    QList<RawResponse> responses;
    qsizetype at = 0;
    while (at < bytes.size()) {
        RawResponse response;
        const qsizetype headEnd = bytes.indexOf("\r\n\r\n", at);
        if (headEnd < 0) {
            responses.append(response);
            break;
        }
        const QList<QByteArray> lines = bytes.sliced(at, headEnd - at).split('\n');
        response.status = lines[0].split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            response.headers.append({line.first(colon), line.sliced(colon + 1).trimmed()});
        }
        at = headEnd + 4;
        if (response.header("Transfer-Encoding") == "chunked") {
            while (true) {
                const qsizetype lineEnd = bytes.indexOf("\r\n", at);
                if (lineEnd < 0) {
                    break;
                }
                const qsizetype size = bytes.sliced(at, lineEnd - at).toLongLong(nullptr, 16);
                if (lineEnd + 2 + size + 2 > bytes.size()) {
                    break;
                }
                at = lineEnd + 2 + size + 2;
                if (size == 0) {
                    response.complete = true;
                    break;
                }
                response.body += bytes.sliced(lineEnd + 2, size);
            }
        } else {
            const qsizetype length = response.header("Content-Length").toLongLong();
            response.body = bytes.sliced(at, std::min(length, bytes.size() - at));
            at += response.body.size();
            response.complete = response.body.size() == length;
        }
        responses.append(response);
        if (!response.complete) {
            break;
        }
    }
    return responses;
}

// A plain TCP client for what QNetworkAccessManager hides: exact request bytes,
// pipelining, and connections that end early.
class RawClient {
public:
    explicit RawClient(quint16 port)
    {
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { _received += _socket.readAll(); });
        QObject::connect(&_socket, &QTcpSocket::disconnected, [this] { _closed = true; });
        _socket.connectToHost(QHostAddress::LocalHost, port);
    }

    bool connect() { return qv::test::pumpUntil([&] { return _socket.state() == QAbstractSocket::ConnectedState; }); }
    void send(const QByteArray &bytes) { _socket.write(bytes); }
    void abort() { _socket.abort(); }

    const QByteArray &received() const { return _received; }
    QList<RawResponse> responses() const { return parseResponses(_received); }
    bool closed() const { return _closed; }

    // Until `count` complete answers arrived; false when the connection ended or time ran out first.
    bool waitForResponses(qsizetype count)
    {
        auto enough = [&] {
            const auto all = responses();
            return all.size() >= count && all[count - 1].complete;
        };
        qv::test::pumpUntil([&] { return enough() || _closed; });
        return enough();
    }
    bool waitForClose() { return qv::test::pumpUntil([&] { return _closed; }); }

private:
    QTcpSocket _socket;
    QByteArray _received;
    bool _closed = false;
};

} // namespace qv::devcloud::test

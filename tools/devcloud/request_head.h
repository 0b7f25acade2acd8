#pragma once

#include "tools/devcloud/http_message.h"

#include <QByteArrayView>
#include <QString>

namespace qv::devcloud {

// The request line and header fields of one HTTP/1.x request, as sent.
struct RequestHead {
    QByteArray method;
    QByteArray target;
    int minorVersion = 1; // HTTP/1.<minorVersion>
    HttpHeaders headers;
    qint64 contentLength = 0;

    // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 always closes here.
    bool keepsConnection() const;
    // A websocket upgrade: GET with "Upgrade: websocket".
    bool isWebSocketUpgrade() const;
};

// What reading a head from the front of the received bytes gave.
struct HeadParse {
    enum class Status { Incomplete, Complete, Invalid };
    Status status = Status::Incomplete;
    qsizetype length = 0; // Complete: bytes up to and including the blank line
    RequestHead head;     // Complete
    int errorStatus = 0;  // Invalid: the status to refuse the request with
    QString error;        // Invalid: why, as a sentence
};

// Reads the head at the front of `received`. Empty lines before the request line
// are skipped. A head longer than `maxHeadSize` is refused with 431 whether
// complete or not; request bodies must come with "Content-Length" (a
// "Transfer-Encoding" is refused with 501).
HeadParse parseRequestHead(QByteArrayView received, qsizetype maxHeadSize);

// Fills the target fields of a request (raw path and query, decoded path and query).
void setRequestTarget(HttpRequest &request, const QByteArray &target);

} // namespace qv::devcloud

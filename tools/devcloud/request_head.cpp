#include "tools/devcloud/request_head.h"

#include <QUrl>

#include <limits>

namespace qv::devcloud {

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty()) {
        return false;
    }
    for (char c : text) {
        if (!isTokenChar(c)) {
            return false;
        }
    }
    return true;
}

// Printable ASCII without spaces: what a request target may hold.
bool isTargetText(QByteArrayView text)
{
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) {
            return false;
        }
    }
    return !text.isEmpty();
}

bool hasControlCharacters(QByteArrayView text)
{
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

bool containsToken(QByteArrayView list, QByteArrayView token)
{
    for (const QByteArray &item : list.toByteArray().split(',')) {
        if (QByteArrayView(item).trimmed().compare(token, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

HeadParse invalidHead(int status, const QString &message)
{
    HeadParse result;
    result.status = HeadParse::Status::Invalid;
    result.errorStatus = status;
    result.error = message;
    return result;
}

} // namespace

bool RequestHead::keepsConnection() const
{
    return minorVersion >= 1 && !containsToken(headerValue(headers, "Connection"), "close");
}

bool RequestHead::isWebSocketUpgrade() const
{
    return method == "GET" && containsToken(headerValue(headers, "Upgrade"), "websocket");
}

HeadParse parseRequestHead(QByteArrayView received, qsizetype maxHeadSize)
{
    qsizetype start = 0;
    while (received.sliced(start).startsWith("\r\n")) {
        start += 2;
    }
    const qsizetype end = received.indexOf("\r\n\r\n", start);
    // A bare LF is refused as soon as it is seen: such a head would never end.
    const QByteArrayView unread = received.sliced(start, (end < 0 ? received.size() : end) - start);
    for (qsizetype at = unread.indexOf('\n'); at >= 0; at = unread.indexOf('\n', at + 1)) {
        if (at == 0 || unread[at - 1] != '\r') {
            return invalidHead(400, QStringLiteral("Lines of the request head must end with CRLF."));
        }
    }
    if (end < 0) {
        if (received.size() - start > maxHeadSize) {
            return invalidHead(431, QStringLiteral("The request head is too large."));
        }
        return {};
    }
    if (end + 4 - start > maxHeadSize) {
        return invalidHead(431, QStringLiteral("The request head is too large."));
    }

    const QList<QByteArray> lines = received.sliced(start, end - start).toByteArray().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].endsWith('\r')) {
            return invalidHead(400, QStringLiteral("Lines of the request head must end with CRLF."));
        }
    }
    auto lineAt = [&](qsizetype i) {
        QByteArrayView line = lines[i];
        return line.endsWith('\r') ? line.chopped(1) : line;
    };

    HeadParse result;
    RequestHead &head = result.head;
    const QList<QByteArray> parts = lineAt(0).toByteArray().split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || !isTargetText(parts[1])) {
        return invalidHead(400, QStringLiteral("The request line is malformed."));
    }
    const QByteArray &version = parts[2];
    if (version == "HTTP/1.1" || version == "HTTP/1.0") {
        head.minorVersion = version.back() - '0';
    } else if (version.size() == 8 && version.startsWith("HTTP/") && version[6] == '.') {
        return invalidHead(505, QStringLiteral("Only HTTP/1.0 and HTTP/1.1 are served."));
    } else {
        return invalidHead(400, QStringLiteral("The request line is malformed."));
    }
    if (!parts[1].startsWith('/')) {
        return invalidHead(400, QStringLiteral("The request target must be a path."));
    }
    head.method = parts[0];
    head.target = parts[1];

    bool hasLength = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lineAt(i);
        const qsizetype colon = line.indexOf(':');
        // A name must touch its colon; folded continuation lines are obsolete.
        if (colon <= 0 || !isToken(line.first(colon))) {
            return invalidHead(400, QStringLiteral("A header line is malformed."));
        }
        const QByteArrayView value = line.sliced(colon + 1).trimmed();
        if (hasControlCharacters(value)) {
            return invalidHead(400, QStringLiteral("A header value holds control characters."));
        }
        const QByteArrayView name = line.first(colon);
        head.headers.append({name.toByteArray(), value.toByteArray()});

        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            return invalidHead(501, QStringLiteral("Request bodies must come with a Content-Length."));
        }
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            bool digitsOnly = !value.isEmpty();
            for (char c : value) {
                digitsOnly = digitsOnly && c >= '0' && c <= '9';
            }
            if (!digitsOnly) {
                return invalidHead(400, QStringLiteral("The Content-Length is not a number."));
            }
            bool fits = false;
            qint64 length = value.toLongLong(&fits);
            if (!fits) {
                length = std::numeric_limits<qint64>::max(); // refused as too large later
            }
            if (hasLength && length != head.contentLength) {
                return invalidHead(400, QStringLiteral("The request has conflicting Content-Length values."));
            }
            head.contentLength = length;
            hasLength = true;
        }
    }
    result.status = HeadParse::Status::Complete;
    result.length = end + 4;
    return result;
}

void setRequestTarget(HttpRequest &request, const QByteArray &target)
{
    request.target = target;
    const qsizetype question = target.indexOf('?');
    request.rawPath = question < 0 ? target : target.first(question);
    request.rawQuery = question < 0 ? QByteArray() : target.sliced(question + 1);
    request.path = QUrl::fromPercentEncoding(request.rawPath);
    request.query = QUrlQuery(QString::fromLatin1(request.rawQuery));
}

} // namespace qv::devcloud

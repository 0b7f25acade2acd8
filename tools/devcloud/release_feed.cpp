#include "tools/devcloud/release_feed.h"

#include "tools/devcloud/body_writer.h"
#include "tools/devcloud/byte_range.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>

namespace qv::devcloud {

namespace {

using namespace std::chrono_literals;

constexpr QStringView kMount = u"/releases/";

QByteArray contentTypeOf(const QString &path)
{
    return path.endsWith(u".json") ? QByteArray("application/json") : QByteArray("application/octet-stream");
}

// A feed path names a file below the feed's folder and nothing else: no empty, "." or
// ".." segment, no backslash and no NUL, so a request can never reach outside it.
bool isFeedPath(const QString &path)
{
    if (path.isEmpty() || path.contains(u'\\') || path.contains(QChar(0))) {
        return false;
    }
    const QStringList segments = path.split(u'/');
    return std::none_of(segments.begin(), segments.end(), [](const QString &segment) {
        return segment.isEmpty() || segment == u"." || segment == u"..";
    });
}

QCoro::Task<void> writeBody(BodyWriter &writer, QByteArray body, ReleaseFeed::Answer answer)
{
    const qint64 size = body.size();
    qint64 sent = 0;
    const auto sendUpTo = [&](qint64 end) {
        end = std::clamp<qint64>(end, sent, size);
        const bool written = end == sent || writer.write(body.sliced(sent, end - sent));
        sent = end;
        return written;
    };
    const bool shapedOtherwise = answer.stallAfterBytes >= 0 || answer.cutAfterBytes >= 0
                                 || answer.drip > std::chrono::milliseconds::zero();
    if (answer.bytesPerSecond > 0 && !shapedOtherwise) {
        const qint64 piece = std::max<qint64>(1, answer.bytesPerSecond / 10);
        while (sendUpTo(sent + piece) && sent < size) {
            co_await writer.pause(100ms);
            if (!writer.isOpen()) {
                co_return;
            }
        }
        co_return;
    }
    if (answer.drip > std::chrono::milliseconds::zero()) {
        while (sent < size) {
            co_await writer.pause(answer.drip);
            if (!writer.isOpen() || !sendUpTo(sent + 1)) {
                co_return;
            }
        }
        co_return;
    }
    if (answer.cutAfterBytes >= 0 && (answer.stallAfterBytes < 0 || answer.cutAfterBytes <= answer.stallAfterBytes)) {
        if (sendUpTo(answer.cutAfterBytes)) {
            writer.cut();
        }
        co_return;
    }
    if (answer.stallAfterBytes >= 0) {
        if (!sendUpTo(answer.stallAfterBytes)) {
            co_return;
        }
        co_await writer.pause(answer.stall);
        if (!writer.isOpen()) {
            co_return;
        }
    }
    if (answer.cutAfterBytes >= 0) {
        if (sendUpTo(answer.cutAfterBytes)) {
            writer.cut();
        }
        co_return;
    }
    sendUpTo(size);
}

// The answer's body goes out in pieces when it must stall, be cut or go without a length.
HttpResponse shaped(HttpResponse response, const ReleaseFeed::Answer &answer)
{
    const bool streamed = answer.unannouncedLength || answer.stallAfterBytes >= 0 || answer.cutAfterBytes >= 0
                          || answer.drip > std::chrono::milliseconds::zero() || answer.bytesPerSecond > 0;
    if (!streamed) {
        return response;
    }
    QByteArray body = std::exchange(response.body, {});
    if (!answer.unannouncedLength) {
        response.setHeader("Content-Length", QByteArray::number(body.size()));
    }
    response.stream = [body = std::move(body), answer](BodyWriter &writer) { return writeBody(writer, body, answer); };
    return response;
}

} // namespace

ReleaseFeed::Answer ReleaseFeed::Answer::withStatus(int status, QByteArray body)
{
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

ReleaseFeed::Answer ReleaseFeed::Answer::redirect(int status, QByteArray location)
{
    Answer answer;
    answer.status = status;
    answer.location = std::move(location);
    return answer;
}

ReleaseFeed::Answer ReleaseFeed::Answer::redirectWithoutLocation(int status)
{
    Answer answer;
    answer.status = status;
    return answer;
}

ReleaseFeed::Answer ReleaseFeed::Answer::stalled(qint64 bytes, std::chrono::milliseconds stall)
{
    Answer answer;
    answer.stallAfterBytes = bytes;
    answer.stall = stall;
    return answer;
}

ReleaseFeed::Answer ReleaseFeed::Answer::dripping(std::chrono::milliseconds interval)
{
    Answer answer;
    answer.drip = interval;
    return answer;
}

ReleaseFeed::Answer ReleaseFeed::Answer::cut(qint64 bytes)
{
    Answer answer;
    answer.cutAfterBytes = bytes;
    return answer;
}

ReleaseFeed::ReleaseFeed(DevCloudServer &server, QString folder) : _server(server), _folder(std::move(folder))
{
    _server.addRoute("GET", routePath(QStringLiteral("{file*}")),
                     DevCloudServer::AsyncHttpHandler([this](const HttpRequest &request) { return answer(request); }));
}

ReleaseFeed::~ReleaseFeed()
{
    // The route outlives the feed inside the server: leave it answering 404.
    _server.addRoute("GET", routePath(QStringLiteral("{file*}")),
                     [](const HttpRequest &) -> HttpResponse { throw HttpError(404, "No release feed."); });
}

QString ReleaseFeed::localFolder()
{
    const QString configured = qEnvironmentVariable("QUORVANE_DEVCLOUD_RELEASES");
    if (!configured.isEmpty()) {
        return configured;
    }
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("quorvane-devcloud/releases"));
}

void ReleaseFeed::setFolder(QString folder)
{
    _folder = std::move(folder);
}

void ReleaseFeed::setFile(const QString &path, QByteArray content)
{
    _files.insert(path, std::move(content));
}

void ReleaseFeed::setBytesPerSecond(qint64 bytesPerSecond)
{
    _bytesPerSecond = std::max<qint64>(0, bytesPerSecond);
}

void ReleaseFeed::removeFile(const QString &path)
{
    _files.remove(path);
}

QUrl ReleaseFeed::url(const QString &path) const
{
    return _server.url(routePath(path));
}

QString ReleaseFeed::routePath(const QString &path)
{
    return kMount.toString() + path;
}

void ReleaseFeed::script(const QString &path, QList<Answer> answers)
{
    auto &queue = _scripts[path];
    for (Answer &answer : answers) {
        queue.push_back(std::move(answer));
    }
}

void ReleaseFeed::clearScripts()
{
    _scripts.clear();
}

QList<ReleaseFeed::Request> ReleaseFeed::requests() const
{
    const QList<JournalEntry> journal = _server.journal();
    QList<Request> result;
    QHash<QString, int> attempts;
    const QByteArray mount = kMount.toUtf8();
    for (qsizetype i = std::min(_journalStart, journal.size()); i < journal.size(); ++i) {
        const JournalEntry &entry = journal[i];
        if (!entry.target.startsWith(mount)) {
            continue;
        }
        const QByteArray rawPath = entry.target.first(entry.target.indexOf('?') < 0 ? entry.target.size()
                                                                                     : entry.target.indexOf('?'));
        const QString path = QUrl::fromPercentEncoding(rawPath.sliced(mount.size()));
        result.append({path, headerValue(entry.headers, "Range"), entry.status, ++attempts[path], entry.time});
    }
    return result;
}

QList<ReleaseFeed::Request> ReleaseFeed::requests(const QString &path) const
{
    QList<Request> all = requests();
    all.removeIf([&](const Request &request) { return request.path != path; });
    return all;
}

void ReleaseFeed::clearRequests()
{
    _journalStart = _server.journal().size();
}

void ReleaseFeed::setRequestLog(std::function<void(const QString &, const QByteArray &)> log)
{
    _requestLog = std::move(log);
}

std::optional<QByteArray> ReleaseFeed::content(const QString &path) const
{
    if (const auto found = _files.constFind(path); found != _files.constEnd()) {
        return *found;
    }
    if (_folder.isEmpty() || !isFeedPath(path)) {
        return std::nullopt;
    }
    // A link inside the folder may still point outside it: only what resolves below the
    // folder is served.
    const QString root = QFileInfo(_folder).canonicalFilePath();
    const QFileInfo file(QDir(_folder).filePath(path));
    const QString resolved = file.canonicalFilePath();
    if (root.isEmpty() || resolved.isEmpty() || !resolved.startsWith(root + u'/') || !QFileInfo(resolved).isFile()) {
        return std::nullopt;
    }
    QFile reader(resolved);
    if (!reader.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return reader.readAll();
}

QCoro::Task<HttpResponse> ReleaseFeed::answer(const HttpRequest &request)
{
    const QString path = request.pathParameters.value(QStringLiteral("file"));
    if (_requestLog) {
        _requestLog(path, headerValue(request.headers, "Range"));
    }
    Answer answer;
    if (auto queue = _scripts.find(path); queue != _scripts.end() && !queue->empty()) {
        answer = std::move(queue->front());
        queue->pop_front();
    }
    // Read before any delay, so what is served is what the feed held when asked.
    const std::optional<QByteArray> file = answer.status == 0 ? content(path) : std::nullopt;

    if (answer.delay.count() > 0) {
        QCoro::Task<void> pausing = _server.pause(answer.delay);
        co_await std::move(pausing);
    }

    if (answer.status != 0) {
        HttpResponse response = HttpResponse::bytes(answer.body, "text/plain", answer.status);
        if (answer.location) {
            response.setHeader("Location", *answer.location);
        }
        co_return shaped(std::move(response), answer);
    }
    if (!file) {
        co_return HttpResponse::error(404, QStringLiteral("No release file %1.").arg(path));
    }

    const QByteArray contentType = contentTypeOf(path);
    HttpResponse response;
    if (answer.ignoreRange) {
        response = HttpResponse::bytes(*file, contentType, 200);
        response.setHeader("Accept-Ranges", "bytes");
    } else {
        response = byteRangeResponse(request, *file, contentType);
    }
    if (answer.contentRange) {
        response.headers.removeIf([](const auto &header) {
            return header.first.compare("Content-Range", Qt::CaseInsensitive) == 0;
        });
        if (!answer.contentRange->isEmpty()) {
            response.setHeader("Content-Range", *answer.contentRange);
        }
    }
    response.body += answer.trailingBytes;
    if (answer.bytesPerSecond == 0) {
        answer.bytesPerSecond = _bytesPerSecond;
    }
    co_return shaped(std::move(response), answer);
}

} // namespace qv::devcloud

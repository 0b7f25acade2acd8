#pragma once

#include "runtime/async/clock.h"
#include "tools/devcloud/dev_cloud_server.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace qv::devcloud {

// devcloud as the release feed: the signed index, the release descriptors and the
// artifacts under /releases/, from a folder on disk and from files a test sets. Every
// file is served with its length and with byte ranges ("Range: bytes=N-" gets 206 and
// its Content-Range, a start beyond the end 416). Tests script how the next requests of
// a path are answered, one answer per request; plain status codes, delays and dropped
// connections can as well come from the server's own faults (injectFault on the path).
class ReleaseFeed {
public:
    // How one request of a path is answered. The default serves the file as it is.
    struct Answer {
        // 0: serve the file. Another status: answer it with `body`, and with `location`
        // as the Location header when one is given (redirects).
        int status = 0;
        QByteArray body;
        std::optional<QByteArray> location;

        // Serves the whole file with 200 even when a range was asked for.
        bool ignoreRange = false;
        // Replaces the Content-Range header of a 206 answer; an empty value leaves the
        // header out.
        std::optional<QByteArray> contentRange;
        // Sent after the file's bytes: a body longer than its Content-Range announces.
        QByteArray trailingBytes;
        // Sends the body without Content-Length (chunked), so only its end tells its length.
        bool unannouncedLength = false;

        // Waits this long on the server's clock before the answer's head goes out.
        std::chrono::milliseconds delay{0};
        // After this many body bytes, waits `stall` on the server's clock, then goes on.
        qint64 stallAfterBytes = -1;
        std::chrono::milliseconds stall{0};
        // After this many body bytes the connection closes, the body unfinished.
        qint64 cutAfterBytes = -1;
        // Above zero: the body goes out one byte at a time, each after this long on the
        // server's clock (a server that keeps a reply alive without ever finishing it).
        std::chrono::milliseconds drip{0};
        // Above zero: the body goes out at about this many bytes a second, a tenth of it
        // every 100 ms on the server's clock (a slow link). Ignored by answers that stall,
        // cut or drip.
        qint64 bytesPerSecond = 0;

        static Answer serve() { return {}; }
        static Answer withStatus(int status, QByteArray body = {});
        static Answer redirect(int status, QByteArray location);
        static Answer redirectWithoutLocation(int status);
        // The head and `bytes` of the body go out, then nothing for `stall`.
        static Answer stalled(qint64 bytes, std::chrono::milliseconds stall);
        static Answer cut(qint64 bytes);
        static Answer dripping(std::chrono::milliseconds interval);
    };

    // One request of a feed path, as the server's journal holds it.
    struct Request {
        QString path;      // below /releases/, percent-decoded
        QByteArray range;  // the Range header, empty without one
        int status = 0;    // 0 while unanswered or when the connection was dropped first
        int attempt = 0;   // 1 for the first request of this path since clearRequests()
        Clock::TimePoint time;
    };

    // Serves the files below `folder` (read anew for every request) next to the files
    // set with setFile; an empty folder serves only those.
    explicit ReleaseFeed(DevCloudServer &server, QString folder = {});
    ~ReleaseFeed();
    ReleaseFeed(const ReleaseFeed &) = delete;
    ReleaseFeed &operator=(const ReleaseFeed &) = delete;

    // Where the local run's signed releases live: $QUORVANE_DEVCLOUD_RELEASES, else
    // "quorvane-devcloud/releases" in the user's data folder (the release signer's default).
    static QString localFolder();

    void setFolder(QString folder);
    const QString &folder() const { return _folder; }

    // A file held in memory, in place of one of the folder with the same path.
    void setFile(const QString &path, QByteArray content);

    // Every file served without a pace of its own goes out at about this many bytes a
    // second (a slow link); 0, the default, sends as fast as the connection takes it.
    void setBytesPerSecond(qint64 bytesPerSecond);
    void removeFile(const QString &path);

    // The feed address of `path` ("app-archive.json", "1.2.0/release.json").
    QUrl url(const QString &path) const;
    // "/releases/" followed by `path`: the route pattern for the server's faults.
    static QString routePath(const QString &path);

    // The next requests of `path` get these answers, one each, in order (after any
    // scripted earlier); afterwards the file is served as it is.
    void script(const QString &path, QList<Answer> answers);
    void clearScripts();

    // The requests of feed paths in arrival order, answered by the feed or by a fault.
    QList<Request> requests() const;
    // Only those of `path`.
    QList<Request> requests(const QString &path) const;
    // Forgets the requests so far (the server's journal keeps them).
    void clearRequests();

    // Called with the path and the Range header (empty without one) of every request as
    // it arrives; the devcloud program prints them, so a whole run can count downloads.
    void setRequestLog(std::function<void(const QString &path, const QByteArray &range)> log);

private:
    QCoro::Task<HttpResponse> answer(const HttpRequest &request);
    std::optional<QByteArray> content(const QString &path) const;

    DevCloudServer &_server;
    QString _folder;
    QHash<QString, QByteArray> _files;
    QHash<QString, std::deque<Answer>> _scripts;
    qint64 _bytesPerSecond = 0;
    qsizetype _journalStart = 0;
    std::function<void(const QString &, const QByteArray &)> _requestLog;
};

} // namespace qv::devcloud

#pragma once

#include <qcoro/qcorotask.h>

#include <QSet>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

QT_FORWARD_DECLARE_CLASS(QNetworkAccessManager)

namespace qv {
class Clock;
}

namespace qv::updrover {

// Called after every piece written: the bytes the destination holds so far and the
// expected total when it is known.
using UpdateDownloadProgress = std::function<void(std::int64_t receivedBytes, std::optional<std::int64_t> expectedTotal)>;

// Every byte the updater takes from outside arrives through this one operation.
class UpdateTransport {
public:
    virtual ~UpdateTransport() = default;

    // Downloads `url` into the file `destination`, never writing more than `maximumBytes`.
    // The bytes go to `destination` + ".part" first, which takes the destination's name
    // only once complete, so the destination never holds a partial download. A negative
    // bound is UpdateArgumentError naming "maximumBytes"; exceeding the bound is
    // UpdateDownloadSizeLimitException and removes the part file and the destination.
    virtual QCoro::Task<void> downloadBounded(QUrl url, QString destination, std::int64_t maximumBytes,
                                              UpdateDownloadProgress onProgress = {}) = 0;
};

// When a download is tried again: attempts are numbered from 1; the wait after attempt n
// is initialDelay doubled n - 1 times, never more than maxDelay. However it goes, a
// download (all attempts and pauses) ends by its deadline: deadlineBase plus one second
// for every deadlineBytesPerSecond bytes it may hold, so a server that keeps a reply alive
// with a byte now and then cannot hold it for ever.
struct UpdateRetryPolicy {
    int maxAttempts = 3;
    std::chrono::milliseconds initialDelay{500};
    std::chrono::milliseconds maxDelay{5000};
    QSet<int> retryableStatusCodes{408, 429, 500, 502, 503, 504};
    std::chrono::seconds deadlineBase{300};
    std::int64_t deadlineBytesPerSecond = 64 * 1024;

    std::chrono::milliseconds delayAfterAttempt(int attempt) const;
    // The whole time a download bounded to `maximumBytes` may take.
    std::chrono::seconds downloadDeadline(std::int64_t maximumBytes) const;
};

// Dispatches by scheme: "http" and "https" to the HTTP transport, "file" to the file
// transport; any other scheme is UpdateUnsupportedError "Unsupported update URL scheme: {scheme}".
class CompositeUpdateTransport : public UpdateTransport {
public:
    CompositeUpdateTransport(std::unique_ptr<UpdateTransport> http, std::unique_ptr<UpdateTransport> file);
    // An HttpUpdateTransport on `client` and `clock` with the default policy and a
    // FileUpdateTransport on `clock`: what the update client uses.
    CompositeUpdateTransport(QNetworkAccessManager &client, Clock &clock);
    ~CompositeUpdateTransport() override;

    QCoro::Task<void> downloadBounded(QUrl url, QString destination, std::int64_t maximumBytes,
                                      UpdateDownloadProgress onProgress = {}) override;

private:
    std::unique_ptr<UpdateTransport> _http;
    std::unique_ptr<UpdateTransport> _file;
};

// A negative bound: UpdateArgumentError naming "maximumBytes".
void requireDownloadBound(std::int64_t maximumBytes);

// `destination` + ".part".
QString partFilePath(const QString &destination);

} // namespace qv::updrover

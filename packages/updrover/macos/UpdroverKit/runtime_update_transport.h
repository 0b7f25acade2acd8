#pragma once

#include "packages/updrover/macos/UpdroverKit/runtime_configuration.h"
#include "runtime/core/error.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>

namespace qv::updroverkit {

// Progress of an artifact download: the bytes the part file holds and the full length
// when the server declared it.
using RuntimeDownloadProgress = std::function<void(std::int64_t count, std::optional<std::int64_t> total)>;

// The order to fetch one artifact and prove it against its signed length and digest.
class RuntimeArtifactDownload {
public:
    RuntimeArtifactDownload(QUrl url, QUrl destination, std::int64_t expectedLength, QString expectedSHA256)
        : _url(std::move(url)),
          _destination(std::move(destination)),
          _expectedLength(expectedLength),
          _expectedSHA256(std::move(expectedSHA256))
    {
    }

    const QUrl &url() const { return _url; }
    // A file URL: where the verified artifact is placed.
    const QUrl &destination() const { return _destination; }
    std::int64_t expectedLength() const { return _expectedLength; }
    const QString &expectedSHA256() const { return _expectedSHA256; }

private:
    QUrl _url;
    QUrl _destination;
    std::int64_t _expectedLength;
    QString _expectedSHA256;
};

// Every byte the native update client fetches from outside comes through this service.
class RuntimeUpdateTransport {
public:
    virtual ~RuntimeUpdateTransport() = default;

    // A metadata document (release index, release descriptor) held in memory, at most the
    // configuration's maximumMetadataBytes.
    virtual QCoro::Task<QByteArray> downloadMetadata(QUrl from, RuntimeConfiguration configuration) = 0;

    // The artifact into download.destination(), placed there only once its length and
    // SHA-256 are the expected ones.
    virtual QCoro::Task<void> downloadArtifact(RuntimeArtifactDownload download, RuntimeConfiguration configuration,
                                               RuntimeDownloadProgress progress = {}) = 0;
};

// A final HTTP status that is neither a success nor a redirect.
class HTTPFailure : public Error {
public:
    explicit HTTPFailure(int statusCode);

    int statusCode() const { return _statusCode; }

private:
    int _statusCode;
};

// A failure of the request itself, as the network stack reports it.
class RuntimeTransportError : public Error {
public:
    enum class Code {
        timedOut,
        cannotConnectToHost,
        networkConnectionLost,
        notConnectedToInternet,
        badServerResponse,
        other,
    };

    RuntimeTransportError(Code code, QString description);

    Code code() const { return _code; }
    // Time-outs, refused connections, lost connections and a missing network may pass on
    // the next attempt; nothing else does.
    bool isTransient() const;

private:
    Code _code;
};

// The file name an artifact is stored under: the last segment of the URL's path,
// percent-decoded. Nothing when that is empty, "." or "..", or when decoding yields a
// "/", "\" or NUL, so a feed can never place the download outside its directory.
std::optional<QString> safeArtifactFileName(const QUrl &url);

} // namespace qv::updroverkit

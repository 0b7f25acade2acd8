#include "foundation_update_transport.h"

#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/network_reply_reader.h"
#include "packages/updrover/shared/redirect_target.h"
#include "runtime/core/later_turn.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>

#include <limits>
#include <optional>
#include <variant>

namespace qv::updroverkit {

namespace {

// What is read of an error or redirect answer's body before its connection is given up.
constexpr qint64 kDiscardLimit = qint64(64) << 10;
// The SHA-256 lets the event loop turn after this many file chunks.
constexpr int kChunksPerTurn = 16;

RuntimeError downloadFailure(const QString &message)
{
    return RuntimeError::outcome(RuntimeOutcome::downloadFailure, message);
}

RuntimeError integrityFailure(const QString &message)
{
    return RuntimeError::outcome(RuntimeOutcome::artifactIntegrityFailure, message);
}

// The URL check: a scheme of https, http or file (any case), and a host for the first two.
void validateURL(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme != u"https" && scheme != u"http" && scheme != u"file") {
        throw downloadFailure(QStringLiteral("Unsupported update URL scheme."));
    }
    if (scheme != u"file" && url.host().isEmpty()) {
        throw downloadFailure(QStringLiteral("HTTP update URL must include a host."));
    }
}

bool isFileURL(const QUrl &url)
{
    return url.scheme().toLower() == u"file";
}

// Where a redirect answer leads. A target outside http(s) is refused as an unsupported
// scheme, so no server can turn the transport onto a local file.
QUrl redirectedURL(const QUrl &from, const std::optional<QByteArray> &location)
{
    const auto target = updrover::shared::redirectTarget(from, location);
    if (const auto *refusal = std::get_if<updrover::shared::RedirectRefusal>(&target)) {
        switch (*refusal) {
        case updrover::shared::RedirectRefusal::missingLocation:
            throw downloadFailure(QStringLiteral("Redirect is missing Location."));
        case updrover::shared::RedirectRefusal::unsupportedScheme:
            throw downloadFailure(QStringLiteral("Unsupported update URL scheme."));
        case updrover::shared::RedirectRefusal::missingHost:
            throw downloadFailure(QStringLiteral("HTTP update URL must include a host."));
        case updrover::shared::RedirectRefusal::httpsDowngrade:
            throw downloadFailure(QStringLiteral("HTTPS redirect downgrade is forbidden."));
        }
    }
    return std::get<QUrl>(target);
}

QNetworkRequest transportRequest(const QUrl &url, const RuntimeConfiguration &configuration)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Lengths and ranges count the bytes on the wire.
    request.setRawHeader("Accept-Encoding", "identity");
    if (configuration.requestHeadersProvider()) {
        const QMap<QString, QString> headers = configuration.requestHeadersProvider()(url);
        for (auto header = headers.cbegin(); header != headers.cend(); ++header) {
            request.setRawHeader(header.key().toUtf8(), header.value().toUtf8());
        }
    }
    return request;
}

Clock::Duration requestTimeout(const RuntimeConfiguration &configuration)
{
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(configuration.downloadTimeout()));
}

// The network stack's own failures, in the kit's terms. Errors that only restate an HTTP
// status are no failure of the request: the status speaks for itself.
std::optional<RuntimeTransportError> requestFailure(const updrover::shared::NetworkReplyReader &reader)
{
    if (reader.timedOut()) {
        return RuntimeTransportError(RuntimeTransportError::Code::timedOut,
                                     QStringLiteral("The request timed out."));
    }
    const QNetworkReply::NetworkError error = reader.error();
    const bool restatesStatus = reader.statusCode() != 0
        && ((error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
            || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError)
            || error == QNetworkReply::ProtocolInvalidOperationError);
    if (error == QNetworkReply::NoError || restatesStatus) {
        return std::nullopt;
    }
    using Code = RuntimeTransportError::Code;
    Code code = Code::other;
    switch (error) {
    case QNetworkReply::TimeoutError:
        code = Code::timedOut;
        break;
    case QNetworkReply::ConnectionRefusedError:
        code = Code::cannotConnectToHost;
        break;
    case QNetworkReply::RemoteHostClosedError:
        code = Code::networkConnectionLost;
        break;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        code = Code::notConnectedToInternet;
        break;
    case QNetworkReply::ProtocolFailure:
        code = Code::badServerResponse;
        break;
    default:
        break;
    }
    return RuntimeTransportError(code, reader.errorString());
}

QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &known) {
        return QString::fromUtf8(known.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QByteArray readBoundedFile(const QUrl &url, std::int64_t maximumBytes)
{
    const QString path = url.toLocalFile();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw RuntimeFileError(path, file.errorString());
    }
    QByteArray kept;
    while (true) {
        const QByteArray chunk = file.read(FoundationUpdateTransport::fileReadChunk);
        if (chunk.isEmpty()) {
            if (file.error() != QFileDevice::NoError) {
                throw RuntimeFileError(path, file.errorString());
            }
            return kept;
        }
        if (kept.size() + chunk.size() > maximumBytes) {
            throw downloadFailure(QStringLiteral("file URL exceeded its byte limit."));
        }
        kept += chunk;
    }
}

void copyBoundedFile(const QUrl &source, const QString &destination, std::int64_t maximumBytes,
                     const RuntimeDownloadProgress &progress)
{
    const QByteArray bytes = readBoundedFile(source, maximumBytes);
    QSaveFile file(destination);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw RuntimeFileError(destination, file.errorString());
    }
    if (progress) {
        progress(bytes.size(), bytes.size());
    }
}

// 0 when the file's size cannot be read.
std::int64_t fileSize(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

QCoro::Task<QString> fileSHA256(QString path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw RuntimeFileError(path, file.errorString());
    }
    updrover::shared::Sha256 hash;
    for (int chunks = 1;; ++chunks) {
        const QByteArray chunk = file.read(FoundationUpdateTransport::fileReadChunk);
        if (chunk.isEmpty()) {
            if (file.error() != QFileDevice::NoError) {
                throw RuntimeFileError(path, file.errorString());
            }
            break;
        }
        hash.addData(chunk);
        if (chunks % kChunksPerTurn == 0) {
            co_await laterTurn();
        }
    }
    QString digest = hash.hexResult();
    co_return digest;
}

} // namespace

HTTPFailure::HTTPFailure(int statusCode)
    : Error(QStringLiteral("HTTP status %1").arg(statusCode).toStdString()), _statusCode(statusCode)
{
}

RuntimeTransportError::RuntimeTransportError(Code code, QString description)
    : Error(description.toStdString()), _code(code)
{
}

bool RuntimeTransportError::isTransient() const
{
    return _code == Code::timedOut || _code == Code::cannotConnectToHost || _code == Code::networkConnectionLost
        || _code == Code::notConnectedToInternet;
}

std::optional<QString> safeArtifactFileName(const QUrl &url)
{
    // The raw last segment is decoded only after it was cut out, so an encoded "/" can
    // never split it into a path.
    const QString rawPath = url.path(QUrl::FullyEncoded);
    const QString rawName = rawPath.mid(rawPath.lastIndexOf(u'/') + 1);
    const QString name = QUrl::fromPercentEncoding(rawName.toLatin1());
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') || name.contains(u'\\')
        || name.contains(QChar(0))) {
        return std::nullopt;
    }
    return name;
}

bool isRetryableTransportFailure(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HTTPFailure &failure) {
        return failure.statusCode() == 408 || failure.statusCode() == 429 || failure.statusCode() >= 500;
    } catch (const RuntimeTransportError &failure) {
        return failure.isTransient();
    } catch (...) {
        return false;
    }
}

struct FoundationUpdateTransport::TransportResponse {
    int status = 0;
    std::optional<QByteArray> location;
    std::optional<QByteArray> contentRange;
    QByteArray data;
};

FoundationUpdateTransport::FoundationUpdateTransport(QNetworkAccessManager &sessionConfiguration, Clock &clock,
                                                     Pause pause)
    : _network(sessionConfiguration), _clock(clock), _pause(std::move(pause))
{
    if (!_pause) {
        _pause = [&clock](std::chrono::milliseconds duration) { return clock.delay(duration); };
    }
}

QCoro::Task<FoundationUpdateTransport::TransportResponse>
FoundationUpdateTransport::execute(QNetworkRequest request, std::int64_t maximumBytes,
                                   std::optional<QString> destination, std::int64_t resumeOffset,
                                   RuntimeDownloadProgress progress, Clock::Duration timeout,
                                   Clock::TimePoint deadline)
{
    std::optional<QFile> file;
    if (destination) {
        if (!QFileInfo::exists(*destination)) {
            QFile created(*destination);
            (void)created.open(QIODevice::WriteOnly);
        }
        file.emplace(*destination);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
            throw RuntimeFileError(*destination, file->errorString());
        }
    }

    updrover::shared::NetworkReplyReader reader(std::unique_ptr<QNetworkReply>(_network.get(request)), _clock,
                                                timeout, deadline);
    co_await reader.waitForHead();
    const int status = reader.statusCode();
    // Only a success body is the document or the artifact. The body of an error or a
    // redirect never reaches the part file: a resumed download must not take a "503"
    // page for the artifact's next bytes.
    const bool keepsBody = status >= 200 && status <= 299;
    std::optional<std::int64_t> total;
    if (const auto declared = reader.contentLength();
        declared && *declared <= std::numeric_limits<std::int64_t>::max() - resumeOffset) {
        total = *declared + resumeOffset;
    }

    std::optional<RuntimeError> terminalError;
    bool cutShort = false;
    TransportResponse response;
    std::int64_t received = 0;
    std::int64_t discarded = 0;
    while (true) {
        const QByteArray piece = co_await reader.nextPiece();
        if (piece.isEmpty()) {
            break;
        }
        if (!keepsBody) {
            discarded += piece.size();
            if (discarded > kDiscardLimit) {
                cutShort = true;
                reader.abort();
                break;
            }
            continue;
        }
        if (received + piece.size() > maximumBytes) {
            terminalError = downloadFailure(QStringLiteral("Download exceeded its byte limit."));
            reader.abort();
            break;
        }
        if (file) {
            if (file->write(piece) != piece.size()) {
                throw RuntimeFileError(*destination, file->errorString());
            }
        } else {
            response.data += piece;
        }
        received += piece.size();
        if (progress) {
            progress(resumeOffset + received, total);
        }
    }
    if (file && !file->flush()) {
        throw RuntimeFileError(*destination, file->errorString());
    }
    file.reset();

    if (terminalError) {
        throw *terminalError;
    }
    if (reader.deadlinePassed()) {
        throw RuntimeTransportError(RuntimeTransportError::Code::timedOut,
                                    QStringLiteral("The download did not complete by its deadline."));
    }
    if (!cutShort) {
        if (auto failure = requestFailure(reader)) {
            throw *failure;
        }
    }
    if (status == 0) {
        throw RuntimeTransportError(RuntimeTransportError::Code::badServerResponse,
                                    QStringLiteral("The server did not answer with an HTTP response."));
    }
    response.status = status;
    response.location = reader.header("Location");
    response.contentRange = reader.header("Content-Range");
    co_return response;
}

bool FoundationUpdateTransport::mayTryAgain(const std::exception_ptr &failure, Clock::TimePoint deadline) const
{
    return isRetryableTransportFailure(failure) && _clock.now() + retryPause < deadline;
}

QCoro::Task<QByteArray> FoundationUpdateTransport::downloadMetadata(QUrl from, RuntimeConfiguration configuration)
{
    validateURL(from);
    if (isFileURL(from)) {
        co_return readBoundedFile(from, configuration.maximumMetadataBytes());
    }

    const RuntimeDownloadProgress noProgress;
    const Clock::TimePoint deadline = _clock.now() + _deadlinePolicy.allowedFor(configuration.maximumMetadataBytes());
    QUrl current = from;
    int redirects = 0;
    int attempt = 0;
    while (true) {
        std::exception_ptr failure;
        try {
            const QNetworkRequest request = transportRequest(current, configuration);
            const TransportResponse response = co_await execute(request, configuration.maximumMetadataBytes(),
                                                                std::nullopt, 0, noProgress,
                                                                requestTimeout(configuration), deadline);
            if (updrover::shared::isRedirectStatus(response.status)) {
                if (redirects == maximumRedirects) {
                    throw downloadFailure(QStringLiteral("Update redirect limit exceeded."));
                }
                current = redirectedURL(current, response.location);
                ++redirects;
                attempt = 0;
                continue;
            }
            if (response.status >= 200 && response.status <= 299) {
                QByteArray data = response.data;
                co_return data;
            }
            throw HTTPFailure(response.status);
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt < maximumRetries - 1 && mayTryAgain(failure, deadline)) {
            co_await _pause(retryPause);
            ++attempt;
            continue;
        }
        throw downloadFailure(QStringLiteral("Metadata download failed: ") + errorText(failure));
    }
}

QCoro::Task<void> FoundationUpdateTransport::downloadArtifact(RuntimeArtifactDownload download,
                                                              RuntimeConfiguration configuration,
                                                              RuntimeDownloadProgress progress)
{
    if (download.expectedLength() < 0 || !updrover::shared::isDigestText(download.expectedSHA256())) {
        throw RuntimeError::invalidConfiguration(QStringLiteral("Artifact integrity expectations are invalid."));
    }
    const QString destination = download.destination().toLocalFile();
    const QString partFile = destination + QStringLiteral(".part");
    validateURL(download.url());

    std::exception_ptr failure;
    try {
        if (isFileURL(download.url())) {
            copyBoundedFile(download.url(), partFile, download.expectedLength(), progress);
        } else {
            co_await fetchArtifact(download, configuration, partFile, progress);
        }
        if (fileSize(partFile) != download.expectedLength()) {
            throw integrityFailure(QStringLiteral("Artifact length verification failed."));
        }
        const QString digest = co_await fileSHA256(partFile);
        if (digest != download.expectedSHA256()) {
            throw integrityFailure(QStringLiteral("Artifact SHA-256 verification failed."));
        }
        QFile::remove(destination);
        QFile part(partFile);
        if (!part.rename(destination)) {
            throw RuntimeFileError(destination, part.errorString());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QFile::remove(partFile);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> FoundationUpdateTransport::fetchArtifact(const RuntimeArtifactDownload &download,
                                                           const RuntimeConfiguration &configuration,
                                                           const QString &partFile,
                                                           const RuntimeDownloadProgress &progress)
{
    const std::int64_t expectedLength = download.expectedLength();
    const Clock::TimePoint deadline = _clock.now() + _deadlinePolicy.allowedFor(expectedLength);
    QUrl current = download.url();
    int hop = 0;
    int attempt = 0;
    // The next attempt with the same URL; after the last attempt of a hop, the first of the next.
    const auto nextAttempt = [&] {
        if (++attempt == maximumRetries) {
            attempt = 0;
            ++hop;
        }
    };
    while (hop <= maximumRedirects) {
        const std::int64_t existing = fileSize(partFile);
        if (existing > expectedLength) {
            QFile::remove(partFile);
            nextAttempt();
            continue;
        }
        QNetworkRequest request = transportRequest(current, configuration);
        if (existing >= 1) {
            request.setRawHeader("Range", "bytes=" + QByteArray::number(existing) + '-');
        }

        std::exception_ptr failure;
        try {
            const TransportResponse response =
                co_await execute(request, expectedLength - existing, partFile, existing, progress,
                                 requestTimeout(configuration), deadline);
            if (updrover::shared::isRedirectStatus(response.status)) {
                if (hop == maximumRedirects) {
                    throw downloadFailure(QStringLiteral("Update redirect limit exceeded."));
                }
                current = redirectedURL(current, response.location);
                ++hop;
                attempt = 0;
                continue;
            }
            if (existing >= 1 && response.status == 200) {
                // The whole file came instead of the rest: start again from byte 0.
                QFile part(partFile);
                if (!part.remove()) {
                    throw RuntimeFileError(partFile, part.errorString());
                }
                nextAttempt();
                continue;
            }
            if (existing >= 1 && response.status == 206
                && !response.contentRange.value_or(QByteArray())
                        .startsWith("bytes " + QByteArray::number(existing) + '-')) {
                throw downloadFailure(QStringLiteral("Content-Range does not match .part file."));
            }
            if (response.status >= 200 && response.status <= 299) {
                co_return;
            }
            throw HTTPFailure(response.status);
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt == maximumRetries - 1 || !mayTryAgain(failure, deadline)) {
            std::rethrow_exception(failure);
        }
        co_await _pause(retryPause);
        nextAttempt();
    }
}

} // namespace qv::updroverkit

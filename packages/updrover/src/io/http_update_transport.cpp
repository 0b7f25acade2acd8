#include "http_update_transport.h"

#include "packages/updrover/shared/network_reply_reader.h"
#include "packages/updrover/shared/redirect_target.h"
#include "packages/updrover/src/core/update_errors.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <exception>
#include <limits>
#include <optional>
#include <variant>

namespace qv::updrover {

namespace {

// What is read of an error answer's body before its connection is given up instead.
constexpr qint64 kDrainLimit = qint64(64) << 10;
constexpr int kMaximumRedirects = 5;

struct ContentRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t total = 0;
};

std::optional<std::int64_t> parseDecimal(const QString &digits)
{
    bool ok = false;
    const qlonglong value = digits.toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(value) : std::nullopt;
}

std::optional<ContentRange> parseContentRange(const QByteArray &header)
{
    // Digits are ASCII only; the gap may hold any white space a header value can carry.
    static const QRegularExpression pattern(QStringLiteral("^bytes[\\t\\n\\v\\f\\r \\x{A0}]+([0-9]+)-([0-9]+)/([0-9]+)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header.trimmed()));
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const auto start = parseDecimal(match.captured(1));
    const auto end = parseDecimal(match.captured(2));
    const auto total = parseDecimal(match.captured(3));
    if (!start || !end || !total) {
        return std::nullopt;
    }
    return ContentRange{*start, *end, *total};
}

QString urlText(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded);
}

// The HTTP client's own failures that trying again cannot mend: a scheme or operation it
// does not know, a TLS peer it does not trust.
bool isFinalClientFailure(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::SslHandshakeFailedError:
        return true;
    default:
        return false;
    }
}

QNetworkRequest downloadRequest(const QUrl &url, std::int64_t offset)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Byte counts, bounds and ranges are about the bytes on the wire: no compression.
    request.setRawHeader("Accept-Encoding", "identity");
    if (offset >= 1) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + '-');
    }
    return request;
}

QString redirectRefusalMessage(shared::RedirectRefusal refusal, const QUrl &from)
{
    switch (refusal) {
    case shared::RedirectRefusal::missingLocation:
        return QStringLiteral("Redirect from %1 is missing Location.").arg(urlText(from));
    case shared::RedirectRefusal::unsupportedScheme:
        return QStringLiteral("Redirect from %1 leads to an unsupported URL scheme.").arg(urlText(from));
    case shared::RedirectRefusal::missingHost:
        return QStringLiteral("Redirect from %1 leads to a URL without host.").arg(urlText(from));
    case shared::RedirectRefusal::httpsDowngrade:
        return QStringLiteral("HTTPS redirect downgrade is forbidden: %1").arg(urlText(from));
    }
    return {};
}

} // namespace

// One attempt's failure that another attempt may mend; `finalError` is what the download
// fails with when no attempt is left.
struct HttpUpdateTransport::RetryableFailure {
    std::exception_ptr finalError;
};

// The download's deadline passed during an attempt: final, whatever attempts are left.
struct HttpUpdateTransport::DeadlinePassed {};

HttpUpdateTransport::HttpUpdateTransport(QNetworkAccessManager &client, Clock &clock, UpdateRetryPolicy retryPolicy,
                                         Clock::Duration inactivityTimeout, Delay delay)
    : _client(client),
      _clock(clock),
      _retryPolicy(std::move(retryPolicy)),
      _inactivityTimeout(inactivityTimeout),
      _delay(std::move(delay))
{
    if (!_delay) {
        _delay = [&clock](std::chrono::milliseconds duration) { return clock.delay(duration); };
    }
}

QCoro::Task<void> HttpUpdateTransport::downloadBounded(QUrl url, QString destination, std::int64_t maximumBytes,
                                                       UpdateDownloadProgress onProgress)
{
    requireDownloadBound(maximumBytes);
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"https") {
        throw UpdateUnsupportedError(QStringLiteral("HTTP transport cannot fetch %1.").arg(url.scheme()));
    }
    const QString parent = QFileInfo(destination).absolutePath();
    if (!QDir().mkpath(parent)) {
        throwWriteFailure(QStringLiteral("Unable to create update download directory"), parent);
    }
    const QString partFile = partFilePath(destination);
    const std::chrono::seconds allowed = _retryPolicy.downloadDeadline(maximumBytes);
    const Clock::TimePoint deadline = _clock.now() + allowed;
    const auto deadlineError = [&] {
        return std::make_exception_ptr(UpdateHttpError(QStringLiteral("Timed out downloading %1: not complete after %2 seconds.")
                                                           .arg(urlText(url), QString::number(allowed.count())),
                                                       url));
    };

    std::exception_ptr failure;
    bool exceededBound = false;
    for (int attemptNumber = 1;; ++attemptNumber) {
        std::chrono::milliseconds pause{0};
        try {
            co_await attempt(url, partFile, maximumBytes, deadline, onProgress);
            break;
        } catch (const RetryableFailure &retryable) {
            if (attemptNumber >= _retryPolicy.maxAttempts) {
                failure = retryable.finalError;
                break;
            }
            pause = _retryPolicy.delayAfterAttempt(attemptNumber);
        } catch (const DeadlinePassed &) {
            failure = deadlineError();
            break;
        } catch (const UpdateDownloadSizeLimitException &) {
            failure = std::current_exception();
            exceededBound = true;
            break;
        } catch (...) {
            failure = std::current_exception();
            break;
        }
        // Every retry starts from byte 0: what a failed attempt left may be what failed.
        QFile::remove(partFile);
        if (_clock.now() + pause >= deadline) {
            failure = deadlineError();
            break;
        }
        co_await _delay(pause);
    }

    if (failure) {
        QFile::remove(partFile);
        if (exceededBound) {
            QFile::remove(destination);
        }
        std::rethrow_exception(failure);
    }
    if (QFileInfo::exists(destination) && !QFile::remove(destination)) {
        QFile::remove(partFile);
        throw UpdateFileSystemError(QStringLiteral("Unable to replace the previous update download"), destination);
    }
    if (!QFile::rename(partFile, destination)) {
        QFile::remove(partFile);
        throw UpdateFileSystemError(QStringLiteral("Unable to move the completed update download into place"),
                                    destination);
    }
}

QCoro::Task<void> HttpUpdateTransport::attempt(const QUrl &url, const QString &partFile, std::int64_t maximumBytes,
                                               Clock::TimePoint deadline, const UpdateDownloadProgress &onProgress)
{
    const QFileInfo partInfo(partFile);
    const std::int64_t offset = partInfo.exists() ? partInfo.size() : 0;
    if (offset > maximumBytes) {
        throw UpdateDownloadSizeLimitException(url, maximumBytes, offset);
    }

    std::unique_ptr<shared::NetworkReplyReader> reader;
    const auto connectionFailure = [&]() -> RetryableFailure {
        if (reader->timedOut()) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(_inactivityTimeout).count();
            return {std::make_exception_ptr(UpdateHttpError(
                QStringLiteral("Timed out downloading %1: nothing arrived for %2 seconds.")
                    .arg(urlText(url), QString::number(seconds)),
                url))};
        }
        return {std::make_exception_ptr(
            UpdateHttpError(QStringLiteral("Failed to download %1: %2").arg(urlText(url), reader->errorString()), url))};
    };
    const auto failedStatus = [&](int status) {
        return UpdateHttpError(QStringLiteral("Failed to download %1: HTTP %2").arg(urlText(url)).arg(status), url);
    };

    // Redirects are followed here rather than by the client, so that each one is counted,
    // needs its Location, stays on http(s) and never steps down from https.
    QUrl current = url;
    for (int redirects = 0;; ++redirects) {
        reader = std::make_unique<shared::NetworkReplyReader>(
            std::unique_ptr<QNetworkReply>(_client.get(downloadRequest(current, offset))), _clock, _inactivityTimeout,
            deadline);
        const bool hasHead = co_await reader->waitForHead();
        if (reader->deadlinePassed()) {
            throw DeadlinePassed{};
        }
        if (!hasHead) {
            if (!reader->timedOut() && isFinalClientFailure(reader->error())) {
                std::rethrow_exception(connectionFailure().finalError);
            }
            throw connectionFailure();
        }
        if (!shared::isRedirectStatus(reader->statusCode())) {
            break;
        }
        if (redirects == kMaximumRedirects) {
            throw UpdateHttpError(QStringLiteral("Update redirect limit exceeded for %1.").arg(urlText(url)), url);
        }
        const auto target = shared::redirectTarget(current, reader->header("Location"));
        if (const auto *refusal = std::get_if<shared::RedirectRefusal>(&target)) {
            throw UpdateHttpError(redirectRefusalMessage(*refusal, current), url);
        }
        co_await reader->drain(kDrainLimit);
        current = std::get<QUrl>(target);
    }

    const int status = reader->statusCode();
    if (status < 200 || status > 299) {
        co_await reader->drain(kDrainLimit);
        if (_retryPolicy.retryableStatusCodes.contains(status)) {
            throw RetryableFailure{std::make_exception_ptr(failedStatus(status))};
        }
        throw failedStatus(status);
    }

    const std::optional<qint64> declared = reader->contentLength();
    bool appending = false;
    std::optional<std::int64_t> expectedTotal = declared;
    if (offset >= 1 && status != 200 && status != 206) {
        co_await reader->drain(kDrainLimit);
        throw UpdateHttpError(QStringLiteral("Failed to resume %1: HTTP %2").arg(urlText(url)).arg(status), url);
    }
    if (offset >= 1 && status == 206) {
        const std::optional<QByteArray> header = reader->header("Content-Range");
        const std::optional<ContentRange> range = header ? parseContentRange(*header) : std::nullopt;
        if (!range || range->start != offset || range->end < range->start || range->end >= range->total) {
            co_await reader->drain(kDrainLimit);
            throw UpdateHttpError(QStringLiteral("Invalid Content-Range for %1: %2")
                                      .arg(urlText(url), header ? QString::fromLatin1(*header) : QStringLiteral("<missing>")),
                                  url);
        }
        if (declared && *declared != range->end - range->start + 1) {
            co_await reader->drain(kDrainLimit);
            throw UpdateHttpError(QStringLiteral("Invalid Content-Range length for %1: %2")
                                      .arg(urlText(url), QString::fromLatin1(*header)),
                                  url);
        }
        if (range->total > maximumBytes) {
            throw UpdateDownloadSizeLimitException(url, maximumBytes, range->total);
        }
        appending = true;
        expectedTotal = range->total;
    } else {
        if (offset >= 1) {
            // The server sent the whole file instead of the rest: start it again.
            QFile::remove(partFile);
        }
        if (declared && *declared > maximumBytes) {
            throw UpdateDownloadSizeLimitException(url, maximumBytes, *declared);
        }
    }

    // Unbuffered: a write that fails says so at once, with the system's reason.
    QFile part(partFile);
    if (!part.open(QIODevice::Unbuffered
                   | (appending ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate))) {
        const int error = errno;
        throwWriteFailure(QStringLiteral("Unable to open the update download: %1").arg(part.errorString()), partFile,
                          error);
    }
    std::int64_t written = appending ? offset : 0;
    std::int64_t received = 0;
    while (true) {
        const QByteArray piece = co_await reader->nextPiece();
        if (piece.isEmpty()) {
            break;
        }
        if (written + piece.size() > maximumBytes) {
            throw UpdateDownloadSizeLimitException(url, maximumBytes, written + piece.size());
        }
        if (part.write(piece) != piece.size()) {
            const int error = errno;
            throwWriteFailure(QStringLiteral("Unable to write the update download: %1").arg(part.errorString()),
                              partFile, error);
        }
        written += piece.size();
        received += piece.size();
        if (onProgress) {
            onProgress(written, expectedTotal);
        }
    }
    if (!part.flush()) {
        const int error = errno;
        throwWriteFailure(QStringLiteral("Unable to write the update download: %1").arg(part.errorString()), partFile,
                          error);
    }
    part.close();

    if (reader->deadlinePassed()) {
        throw DeadlinePassed{};
    }
    if (reader->timedOut() || reader->error() != QNetworkReply::NoError) {
        if (!reader->timedOut() && isFinalClientFailure(reader->error())) {
            throw UpdateHttpError(QStringLiteral("Failed to download %1: %2").arg(urlText(url), reader->errorString()),
                                  url);
        }
        throw connectionFailure();
    }
    if (declared && received != *declared) {
        // The connection ended early without the client noticing: a broken transfer.
        throw RetryableFailure{std::make_exception_ptr(UpdateHttpError(
            QStringLiteral("Failed to download %1: the body ended after %2 of %3 bytes.")
                .arg(urlText(url), QString::number(received), QString::number(*declared)),
            url))};
    }
}

} // namespace qv::updrover

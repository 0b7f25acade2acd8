#pragma once

#include "packages/updrover/macos/UpdroverKit/runtime_update_transport.h"
#include "packages/updrover/shared/download_deadline.h"
#include "runtime/async/clock.h"

#include <QNetworkRequest>

#include <chrono>
#include <exception>
#include <functional>

QT_FORWARD_DECLARE_CLASS(QNetworkAccessManager)

namespace qv::updroverkit {

// The kit's transport over the platform's HTTP client. It follows redirects itself (at
// most five, each with a Location, only to http(s), never from https to anything else),
// tries each URL up to three times with a fixed pause after transient failures (408,
// 429, 5xx, time-outs, lost or refused connections), holds metadata in memory under its
// cap, and downloads an artifact into a part file that it resumes, then proves against
// the signed length and SHA-256 before it takes the destination's place. File URLs are
// read directly. Every request gives up after the configuration's downloadTimeout
// without data, and every download (metadata or artifact, all its attempts, pauses and
// redirects) by its deadline, which grows with the bytes it may hold. Bodies of error and redirect answers never reach the part file, so a
// failed attempt leaves it as it was and the next one resumes from good bytes.
class FoundationUpdateTransport : public RuntimeUpdateTransport {
public:
    static constexpr int maximumRedirects = 5;
    // Attempts per URL: the first and two retries.
    static constexpr int maximumRetries = 3;
    static constexpr std::chrono::milliseconds retryPause{100};
    static constexpr qint64 fileReadChunk = 65536;

    // Waits between attempts; the default waits on the clock.
    using Pause = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    // Every request goes through `sessionConfiguration`; `clock` times the requests and
    // the pauses.
    FoundationUpdateTransport(QNetworkAccessManager &sessionConfiguration, Clock &clock, Pause pause = {});

    const updrover::shared::DownloadDeadlinePolicy &deadlinePolicy() const { return _deadlinePolicy; }

    // Failures: the URL check's RuntimeError and a file URL's errors as they are; every
    // other final failure as downloadFailure "Metadata download failed: " and the error.
    QCoro::Task<QByteArray> downloadMetadata(QUrl from, RuntimeConfiguration configuration) override;

    // Every failure passes on unchanged (RuntimeError, HTTPFailure, RuntimeTransportError,
    // RuntimeFileError); the part file is removed after any failure past the URL check.
    QCoro::Task<void> downloadArtifact(RuntimeArtifactDownload download, RuntimeConfiguration configuration,
                                       RuntimeDownloadProgress progress = {}) override;

private:
    struct TransportResponse;

    QCoro::Task<TransportResponse> execute(QNetworkRequest request, std::int64_t maximumBytes,
                                           std::optional<QString> destination, std::int64_t resumeOffset,
                                           RuntimeDownloadProgress progress, Clock::Duration timeout,
                                           Clock::TimePoint deadline);
    QCoro::Task<void> fetchArtifact(const RuntimeArtifactDownload &download, const RuntimeConfiguration &configuration,
                                    const QString &partFile, const RuntimeDownloadProgress &progress);
    // Another attempt is worth starting: the failure is transient and the pause before it
    // ends before the download's deadline.
    bool mayTryAgain(const std::exception_ptr &failure, Clock::TimePoint deadline) const;

    QNetworkAccessManager &_network;
    Clock &_clock;
    Pause _pause;
    updrover::shared::DownloadDeadlinePolicy _deadlinePolicy;
};

// True for the failures a next attempt may mend: HTTPFailure 408, 429 and 500 and above,
// and the transient RuntimeTransportError codes.
bool isRetryableTransportFailure(const std::exception_ptr &error);

} // namespace qv::updroverkit

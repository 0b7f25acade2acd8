#pragma once

#include "packages/updrover/src/io/update_transport.h"
#include "runtime/async/clock.h"

#include <chrono>
#include <functional>

QT_FORWARD_DECLARE_CLASS(QNetworkAccessManager)

namespace qv::updrover {

// Downloads over HTTP(S) with retries, resume of a part file left by an earlier run, and
// strict checks of the range the server says it sent.
//
// One attempt resumes a part file that exists ("range: bytes={offset}-"); a 206 answer
// must carry a Content-Range that starts at that offset, a 200 answer restarts the file.
// Retryable failures (the policy's statuses, a time-out, a connection failure) delete the
// part file and try again after the policy's wait, up to its number of attempts; a
// retryable status that stays is "Failed to download {url}: HTTP {status}". Everything
// else is final at once. Redirects are followed within an attempt, at most five, each with
// a Location leading to http(s) and never from https to http; a refused one is final.
class HttpUpdateTransport : public UpdateTransport {
public:
    // Waits between attempts; the default waits on the transport's clock.
    using Delay = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    // A reply that delivers nothing (head or body) for this long is abandoned as timed
    // out, which counts as a retryable failure.
    static constexpr std::chrono::seconds defaultInactivityTimeout{60};

    HttpUpdateTransport(QNetworkAccessManager &client, Clock &clock, UpdateRetryPolicy retryPolicy = {},
                        Clock::Duration inactivityTimeout = defaultInactivityTimeout, Delay delay = {});

    const UpdateRetryPolicy &retryPolicy() const { return _retryPolicy; }
    Clock::Duration inactivityTimeout() const { return _inactivityTimeout; }

    QCoro::Task<void> downloadBounded(QUrl url, QString destination, std::int64_t maximumBytes,
                                      UpdateDownloadProgress onProgress = {}) override;

private:
    struct RetryableFailure;
    struct DeadlinePassed;

    QCoro::Task<void> attempt(const QUrl &url, const QString &partFile, std::int64_t maximumBytes,
                              Clock::TimePoint deadline, const UpdateDownloadProgress &onProgress);

    QNetworkAccessManager &_client;
    Clock &_clock;
    UpdateRetryPolicy _retryPolicy;
    Clock::Duration _inactivityTimeout;
    Delay _delay;
};

} // namespace qv::updrover

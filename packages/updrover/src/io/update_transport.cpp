#include "update_transport.h"

#include "packages/updrover/src/core/update_errors.h"
#include "packages/updrover/src/io/file_update_transport.h"
#include "packages/updrover/src/io/http_update_transport.h"
#include "packages/updrover/shared/download_deadline.h"

#include <algorithm>

namespace qv::updrover {

std::chrono::milliseconds UpdateRetryPolicy::delayAfterAttempt(int attempt) const
{
    std::chrono::milliseconds delay = initialDelay;
    for (int i = 1; i < attempt && delay < maxDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, maxDelay);
}

std::chrono::seconds UpdateRetryPolicy::downloadDeadline(std::int64_t maximumBytes) const
{
    return shared::DownloadDeadlinePolicy{deadlineBase, deadlineBytesPerSecond}.allowedFor(maximumBytes);
}

void requireDownloadBound(std::int64_t maximumBytes)
{
    if (maximumBytes < 0) {
        throw UpdateArgumentError(QStringLiteral("maximumBytes"), QStringLiteral("must not be negative"));
    }
}

QString partFilePath(const QString &destination)
{
    return destination + QStringLiteral(".part");
}

CompositeUpdateTransport::CompositeUpdateTransport(std::unique_ptr<UpdateTransport> http,
                                                   std::unique_ptr<UpdateTransport> file)
    : _http(std::move(http)), _file(std::move(file))
{
}

CompositeUpdateTransport::CompositeUpdateTransport(QNetworkAccessManager &client, Clock &clock)
    : CompositeUpdateTransport(std::make_unique<HttpUpdateTransport>(client, clock),
                               std::make_unique<FileUpdateTransport>(clock))
{
}

CompositeUpdateTransport::~CompositeUpdateTransport() = default;

QCoro::Task<void> CompositeUpdateTransport::downloadBounded(QUrl url, QString destination, std::int64_t maximumBytes,
                                                            UpdateDownloadProgress onProgress)
{
    const QString scheme = url.scheme().toLower();
    UpdateTransport *transport = nullptr;
    if (scheme == u"http" || scheme == u"https") {
        transport = _http.get();
    } else if (scheme == u"file") {
        transport = _file.get();
    } else {
        throw UpdateUnsupportedError(QStringLiteral("Unsupported update URL scheme: %1").arg(url.scheme()));
    }
    co_await transport->downloadBounded(std::move(url), std::move(destination), maximumBytes, std::move(onProgress));
}

} // namespace qv::updrover

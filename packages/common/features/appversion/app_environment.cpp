#include "packages/common/features/appversion/app_environment.h"

#include "runtime/core/error_reporter.h"

namespace qv {

namespace {

void report(const std::weak_ptr<ErrorReporter> &errors, std::exception_ptr error)
{
    if (const auto reporter = errors.lock()) {
        reporter->captureHandledError(error, QStringLiteral("AppEnvironment"));
    }
}

} // namespace

QList<QPair<QByteArray, QByteArray>> AppEnvironment::clientHeaders() const
{
    QList<QPair<QByteArray, QByteArray>> headers{{kClientPlatformHeader, kClientPlatform}};
    if (isVersionKnown()) {
        headers.append({kClientVersionHeader, clientVersion.toUtf8()});
    }
    return headers;
}

QString clientVersionOf(const PackageInfo &info)
{
    const QString version = info.version.trimmed();
    const QString build = info.buildNumber.trimmed();
    if (version.isEmpty()) {
        return QString::fromLatin1(kUnknownClientVersion);
    }
    return build.isEmpty() ? version : version + u'+' + build;
}

AppEnvironmentResolver::AppEnvironmentResolver(PackageInfoReader reader, std::weak_ptr<ErrorReporter> errors)
    : _reader(std::move(reader)), _errors(std::move(errors)), _cache(std::make_shared<std::optional<AppEnvironment>>())
{
}

QCoro::Task<AppEnvironment> AppEnvironmentResolver::resolve()
{
    if (*_cache) {
        // A named copy: g++ 12 moves from the operand of co_return even when it is the cache.
        AppEnvironment cached = **_cache;
        co_return cached;
    }
    // Everything the lookup needs after it suspends is held by the frame, not by `this`.
    std::shared_ptr<std::optional<AppEnvironment>> cache = _cache;
    std::weak_ptr<ErrorReporter> errors = _errors;
    AppEnvironment environment;
    try {
        const PackageInfo info = co_await _reader();
        environment.clientVersion = clientVersionOf(info);
    } catch (...) {
        report(errors, std::current_exception());
    }
    *cache = environment;
    co_return environment;
}

} // namespace qv

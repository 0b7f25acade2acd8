#pragma once

#include "packages/common/features/appversion/package_info.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <optional>

namespace qv {

class ErrorReporter;

inline constexpr const char *kClientPlatformHeader = "X-Quorvane-Client-Platform";
inline constexpr const char *kClientPlatform = "macOS";
inline constexpr const char *kClientVersionHeader = "X-Quorvane-Client-Version";
inline constexpr const char *kUnknownClientVersion = "unknown";

// The client version the app names to the maker's back end.
struct AppEnvironment {
    // "<version>+<build>", "<version>" without a build number, or "unknown".
    QString clientVersion = QString::fromLatin1(kUnknownClientVersion);

    bool isVersionKnown() const { return clientVersion != QLatin1StringView(kUnknownClientVersion); }

    // The headers of a transcript-correction request: the platform always, the version
    // only when it is known.
    QList<QPair<QByteArray, QByteArray>> clientHeaders() const;

    friend bool operator==(const AppEnvironment &, const AppEnvironment &) = default;
};

// The client version of a package: trimmed version, and "+build" when there is a build number.
QString clientVersionOf(const PackageInfo &info);

// Resolves the client version once and keeps it for the instance. Start-up starts it
// without waiting; a request that needs the version before then resolves it itself.
class AppEnvironmentResolver {
public:
    AppEnvironmentResolver(PackageInfoReader reader, std::weak_ptr<ErrorReporter> errors);

    // The cached value, or the package information read now. Never fails: a failure is
    // reported and gives "unknown", which is cached like any other value.
    QCoro::Task<AppEnvironment> resolve();

    std::optional<AppEnvironment> cached() const { return *_cache; }

private:
    PackageInfoReader _reader;
    std::weak_ptr<ErrorReporter> _errors;
    // Shared with lookups in flight, which may finish after the resolver is gone.
    std::shared_ptr<std::optional<AppEnvironment>> _cache;
};

} // namespace qv

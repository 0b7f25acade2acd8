#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>

namespace qv::updroverkit {

// Answers whether this system meets a release's minimum OS: (platform, required version).
using MinimumOSResolver = std::function<bool(const QString &platform, const QString &requiredVersion)>;
// The extra header fields for one request, asked anew for every request and redirect.
using RequestHeadersProvider = std::function<QMap<QString, QString>(const QUrl &url)>;

// The sixteen settings of one update client, in declaration order. The kit has no
// defaults: whoever creates a client fills in every field.
struct RuntimeConfigurationFields {
    QUrl appArchiveUrl;
    QString expectedPackageId;
    QString currentVersion;
    std::optional<std::int64_t> currentBuildNumber;
    QString currentUpdaterVersion;
    QString platform;
    QString channel;
    std::optional<QString> installationIdentity;
    // Key id to the raw 32-byte Ed25519 public key; configured, never built in.
    QMap<QString, QByteArray> pinnedPublicKeysById;
    MinimumOSResolver minimumOSResolver;
    RequestHeadersProvider requestHeadersProvider;
    // Seconds.
    double downloadTimeout = 0;
    std::int64_t maximumMetadataBytes = 0;
    std::int64_t maximumArchiveEntries = 0;
    std::int64_t maximumUncompressedBytes = 0;
    std::int64_t maximumSingleEntryBytes = 0;
};

// Validated settings of one update client; immutable, freely copied. The strings are
// kept as given (validation trims only to test them). The two operations are called from
// whichever thread runs the kit operation that needs them, so they must be thread-safe.
class RuntimeConfiguration {
public:
    // Validates in field order; the first fault is RuntimeError invalidConfiguration.
    explicit RuntimeConfiguration(RuntimeConfigurationFields fields);

    const QUrl &appArchiveUrl() const { return _f.appArchiveUrl; }
    const QString &expectedPackageId() const { return _f.expectedPackageId; }
    const QString &currentVersion() const { return _f.currentVersion; }
    std::optional<std::int64_t> currentBuildNumber() const { return _f.currentBuildNumber; }
    const QString &currentUpdaterVersion() const { return _f.currentUpdaterVersion; }
    const QString &platform() const { return _f.platform; }
    const QString &channel() const { return _f.channel; }
    const std::optional<QString> &installationIdentity() const { return _f.installationIdentity; }
    const QMap<QString, QByteArray> &pinnedPublicKeysById() const { return _f.pinnedPublicKeysById; }
    const MinimumOSResolver &minimumOSResolver() const { return _f.minimumOSResolver; }
    const RequestHeadersProvider &requestHeadersProvider() const { return _f.requestHeadersProvider; }
    double downloadTimeout() const { return _f.downloadTimeout; }
    std::int64_t maximumMetadataBytes() const { return _f.maximumMetadataBytes; }
    std::int64_t maximumArchiveEntries() const { return _f.maximumArchiveEntries; }
    std::int64_t maximumUncompressedBytes() const { return _f.maximumUncompressedBytes; }
    std::int64_t maximumSingleEntryBytes() const { return _f.maximumSingleEntryBytes; }

private:
    RuntimeConfigurationFields _f;
};

} // namespace qv::updroverkit

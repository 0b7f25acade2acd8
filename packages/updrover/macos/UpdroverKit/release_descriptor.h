#pragma once

#include "packages/updrover/macos/UpdroverKit/desktop_version.h"
#include "packages/updrover/macos/UpdroverKit/release_index.h"
#include "packages/updrover/macos/UpdroverKit/release_install.h"
#include "packages/updrover/macos/UpdroverKit/release_reading.h"
#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/macos/UpdroverKit/runtime_json_readers.h"
#include "runtime/values/date_time.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace qv::updroverkit {

// The full download of a release.
class ReleaseArtifact {
public:
    // "kind" and "sha256" as received (the digest must be lower-case digest text), an
    // absolute "url", a "length" of zero or more. Other members are dropped.
    explicit ReleaseArtifact(const Json &json);

    // As received; the install reader decides whether the kit supports it.
    const QString &kind() const { return _kind; }
    const QUrl &url() const { return _url.url; }
    const QString &sha256() const { return _sha256; }
    std::int64_t length() const { return _length; }
    // Exactly "kind", "url" (its text as received), "sha256" and "length".
    const Json &rawJSON() const { return *_rawJSON; }

    friend bool operator==(const ReleaseArtifact &a, const ReleaseArtifact &b)
    {
        return a._kind == b._kind && a._url == b._url && a._sha256 == b._sha256 && a._length == b._length;
    }

private:
    QString _kind;
    detail::ReceivedUrl _url;
    QString _sha256;
    std::int64_t _length = 0;
    detail::SharedJson _rawJSON;
};

// The release descriptor "release.json" as the native kit reads it: stricter than the
// app's reader (null is a wrong type, most strings are required, versions are checked at
// once) yet with the same signed form for a feed both accept.
class ReleaseDescriptor {
public:
    // The JSON reader's error for text that is not JSON; RuntimeError invalidConfiguration
    // for a version text that is not a version, outcome unsupportedArtifactKind for an
    // artifact kind the kit does not install, invalidDescriptor for every other refusal.
    explicit ReleaseDescriptor(QByteArrayView jsonData);

    std::int64_t schemaVersion() const { return _schemaVersion; }
    const QString &packageId() const { return _packageId; }
    const QString &appName() const { return _appName; }
    const QString &version() const { return _version; }
    std::optional<std::int64_t> buildNumber() const { return _buildNumber; }
    const QString &platform() const { return _platform; }
    const QString &channel() const { return _channel; }
    const ReleaseArtifact &artifact() const { return *_artifact; }
    const ReleaseInstall &install() const { return *_install; }
    const std::optional<ReleaseSignature> &signature() const { return _signature; }
    const QString &minimumUpdaterVersion() const { return _minimumUpdaterVersion; }
    // Platform to minimum OS version, both trimmed, in document order.
    const QList<std::pair<QString, QString>> &minimumOS() const { return _minimumOS; }
    // The list of normalised delta artifacts, carried only into the signed and manifest forms.
    const Json &deltaArtifacts() const { return *_deltaArtifacts; }
    // UTC, microsecond precision.
    const DateTime &generatedAt() const { return _generatedAt; }
    // The normalised descriptor: what the stage's release manifest holds.
    const Json &rawJSON() const { return *_rawJSON; }

    // The bytes the descriptor signature covers: the normalised descriptor with the
    // signature's value emptied, as canonical JSON.
    QByteArray canonicalSignatureBytes() const;

    // None when the descriptor belongs to `indexItem` and names `expectedPackageId`;
    // packageIdentityMismatch for another package, invalidDescriptor for another
    // version, build number, platform or channel.
    std::optional<RuntimeOutcome> bindingOutcome(const ReleaseIndexItem &indexItem,
                                                 const QString &expectedPackageId) const;

private:
    std::int64_t _schemaVersion = 3;
    QString _packageId;
    QString _appName;
    QString _version;
    std::optional<std::int64_t> _buildNumber;
    QString _platform;
    QString _channel;
    // Always set once constructed; optional only because they are read in turn.
    std::optional<ReleaseArtifact> _artifact;
    std::optional<ReleaseInstall> _install;
    std::optional<ReleaseSignature> _signature;
    QString _minimumUpdaterVersion;
    QList<std::pair<QString, QString>> _minimumOS;
    detail::SharedJson _deltaArtifacts;
    DateTime _generatedAt = DateTime::fromTimePoint({});
    detail::SharedJson _rawJSON;
};

// The descriptor admission rule.
namespace UpdatePolicy {

// unsupportedMinimumUpdater when `currentUpdaterVersion` is below the descriptor's
// minimum updater version; unsupportedMinimumOS when the descriptor names a minimum for
// `platform` that `minimumOSSupported(platform, minimum)` rejects; else updateAvailable.
// Always has a value; RuntimeError when the minimum updater version is not a version.
std::optional<RuntimeOutcome>
descriptorOutcome(const ReleaseDescriptor &descriptor, const DesktopVersion &currentUpdaterVersion,
                  const QString &platform,
                  const std::function<bool(const QString &platform, const QString &minimum)> &minimumOSSupported);

} // namespace UpdatePolicy

} // namespace qv::updroverkit

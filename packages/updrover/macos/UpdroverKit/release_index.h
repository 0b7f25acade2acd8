#pragma once

#include "packages/updrover/macos/UpdroverKit/desktop_version.h"
#include "packages/updrover/macos/UpdroverKit/release_reading.h"
#include "packages/updrover/macos/UpdroverKit/release_support_policy.h"
#include "packages/updrover/macos/UpdroverKit/runtime_json_readers.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace qv::updroverkit {

// The release must be installed anew rather than updated to.
class ReleaseFreshInstall {
public:
    // "downloadUrl" is a required absolute URL; "message" is taken when it is a string
    // and ignored otherwise.
    explicit ReleaseFreshInstall(const Json &json);

    const QUrl &downloadURL() const { return _downloadURL.url; }
    const std::optional<QString> &message() const { return _message; }

    Json canonicalJSON() const;

    friend bool operator==(const ReleaseFreshInstall &, const ReleaseFreshInstall &) = default;

private:
    detail::ReceivedUrl _downloadURL;
    std::optional<QString> _message;
};

// The bucket (0 to 99) of an installation in the cohorts of one salt and channel: the
// first four bytes, big-endian, of SHA-256 over salt, line feed, channel, line feed and
// the trimmed identity, modulo 100. None for an identity that is absent or blank.
std::optional<int> rolloutBucket(const QString &salt, const QString &channel, const std::optional<QString> &identity);

// A staged rollout: the installations whose bucket lies below the percentage.
class ReleaseRollout {
public:
    // A required integer "percentage" and string "salt" (kept as written), then the
    // percentage must lie from 0 to 100 ("Invalid rollout policy.").
    explicit ReleaseRollout(const Json &json);

    std::int64_t percentage() const { return _percentage; }
    const QString &salt() const { return _salt; }

    // 100 includes everyone, an identity or not; otherwise only an identity whose bucket
    // is below the percentage.
    bool includes(const QString &channel, const std::optional<QString> &identity) const;

    Json canonicalJSON() const;

    friend bool operator==(const ReleaseRollout &, const ReleaseRollout &) = default;

private:
    std::int64_t _percentage = 0;
    QString _salt;
};

// One published release of the index. Its version text is parsed only when selection
// considers the item.
class ReleaseIndexItem {
public:
    explicit ReleaseIndexItem(const Json &json);

    const QString &version() const { return _version; }
    std::optional<std::int64_t> buildNumber() const { return _buildNumber; }
    const QString &platform() const { return _platform; }
    const QString &channel() const { return _channel; }
    bool mandatory() const { return _mandatory; }
    const QUrl &release() const { return _release.url; }
    const std::optional<ReleaseFreshInstall> &freshInstall() const { return _freshInstall; }
    const std::optional<ReleaseRollout> &rollout() const { return _rollout; }

    // The item's object in the signed bytes; URLs as received.
    Json canonicalJSON() const;

    friend bool operator==(const ReleaseIndexItem &, const ReleaseIndexItem &) = default;

private:
    QString _version;
    std::optional<std::int64_t> _buildNumber;
    QString _platform;
    QString _channel;
    bool _mandatory = false;
    detail::ReceivedUrl _release;
    std::optional<ReleaseFreshInstall> _freshInstall;
    std::optional<ReleaseRollout> _rollout;
};

// The release index "app-archive.json" as the native kit reads it.
class ReleaseIndex {
public:
    // The JSON reader's error for text that is not JSON; RuntimeError invalidDescriptor
    // for every refusal of the format, invalidConfiguration for a support policy minimum
    // that is not a version.
    explicit ReleaseIndex(QByteArrayView jsonData);

    std::int64_t schemaVersion() const { return _schemaVersion; }
    const QString &appName() const { return _appName; }
    const QList<ReleaseIndexItem> &items() const { return _items; }
    const std::optional<ReleaseSupportPolicy> &supportPolicy() const { return _supportPolicy; }
    const std::optional<ReleaseSignature> &signature() const { return _signature; }

    // The bytes the index signature covers: the object rebuilt from the read fields with
    // the signature's value emptied, as canonical JSON.
    QByteArray canonicalSignatureBytes() const;

private:
    std::int64_t _schemaVersion = 3;
    QString _appName;
    QList<ReleaseIndexItem> _items;
    std::optional<ReleaseSupportPolicy> _supportPolicy;
    std::optional<ReleaseSignature> _signature;
};

// The item this installation may update to: on `platform` and `channel`, inside its
// rollout, and higher than `currentVersion`; of those the highest, the earlier one when
// two are not ordered either way (one pass, defined for every input). Version texts are
// parsed only for items that pass the earlier tests; one that is not a version fails the
// selection with its RuntimeError.
std::optional<ReleaseIndexItem> selectReleaseIndexItem(const ReleaseIndex &index, const QString &platform,
                                                       const QString &channel, const DesktopVersion &currentVersion,
                                                       const std::optional<QString> &installationIdentity);

} // namespace qv::updroverkit

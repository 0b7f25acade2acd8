#pragma once

#include "packages/updrover/src/core/release_signature.h"
#include "runtime/values/date_time.h"

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <utility>

namespace qv::updrover {

// The full download of a release.
struct ReleaseArtifact {
    // "zip", "dmg", "pkgInstaller" or "innoInstaller".
    QString kind;
    QUrl url;
    QString sha256;
    // Bytes; -1 when the document names none.
    std::int64_t length = -1;

    static ReleaseArtifact fromJson(const Json &json);
    Json toJson() const;
    // UpdateFormatError: a kind outside the four, a URL that is not absolute, a digest
    // that is not lower-case digest text, a missing length.
    void validate() const;

    friend bool operator==(const ReleaseArtifact &, const ReleaseArtifact &) = default;
};

// A binary patch from an older version; read, validated and signed, never downloaded.
struct ReleaseDeltaArtifact {
    QString fromVersion;
    // "bsdiff".
    QString kind;
    QUrl url;
    QString sha256;
    std::int64_t length = -1;

    static ReleaseDeltaArtifact fromJson(const Json &json);
    Json toJson() const;
    void validate() const;

    friend bool operator==(const ReleaseDeltaArtifact &, const ReleaseDeltaArtifact &) = default;
};

struct ReleaseMacOSDmgInstall {
    // The ".app" to copy out of the disk image.
    QString appBundleName;
    bool verifyPrimarySignature = true;

    static ReleaseMacOSDmgInstall fromJson(const Json &json);
    Json toJson() const;
    void validate() const;

    friend bool operator==(const ReleaseMacOSDmgInstall &, const ReleaseMacOSDmgInstall &) = default;
};

struct ReleaseMacOSPkgInstall {
    // As received; "installerApp" when absent.
    QString launchMode = QStringLiteral("installerApp");
    QStringList expectedPackageIds;
    bool relaunchAfterInstall = false;

    // "installerApp" runs as the privileged installer tool; any other mode is itself.
    QString effectiveLaunchMode() const;

    static ReleaseMacOSPkgInstall fromJson(const Json &json);
    Json toJson() const;
    void validate() const;

    friend bool operator==(const ReleaseMacOSPkgInstall &, const ReleaseMacOSPkgInstall &) = default;
};

struct ReleaseAuthenticodePolicy {
    bool required = false;
    QStringList sha256Thumbprints;

    static ReleaseAuthenticodePolicy fromJson(const Json &json);
    Json toJson() const;
    void validate() const;

    friend bool operator==(const ReleaseAuthenticodePolicy &, const ReleaseAuthenticodePolicy &) = default;
};

// A Windows installer; carried for the shared format, never installed by this client.
struct ReleaseInnoInstall {
    QStringList silentArgs;
    bool inheritInstallDirectory = true;
    QString installedExecutableRelativePath;
    QString installedExecutableSha256;
    QString logFileName = QStringLiteral("updrover_inno_install.log");
    bool relaunchAfterInstall = true;
    QString requiresElevation;
    ReleaseAuthenticodePolicy authenticode;

    static ReleaseInnoInstall fromJson(const Json &json);
    Json toJson() const;
    void validate() const;

    friend bool operator==(const ReleaseInnoInstall &, const ReleaseInnoInstall &) = default;
};

struct ReleaseInstall {
    // Trimmed: "wholeBundleReplace", "pkgInstaller" or "innoInstaller" are the ones with rules.
    QString strategy;
    std::optional<ReleaseInnoInstall> inno;
    std::optional<ReleaseMacOSDmgInstall> macosDmg;
    std::optional<ReleaseMacOSPkgInstall> macosPkg;

    static ReleaseInstall fromJson(const Json &json);
    Json toJson() const;
    // Whether the strategy and the blocks fit the artifact kind and the platform; a block
    // the kind does not need is carried unchecked.
    void validate(const QString &artifactKind, const QString &platform) const;

    friend bool operator==(const ReleaseInstall &, const ReleaseInstall &) = default;
};

// The release descriptor "release.json".
struct ReleaseDescriptor {
    std::int64_t schemaVersion = 0;
    // Trimmed.
    QString packageId;
    // As received: the name of the application bundle.
    QString appName;
    QString version;
    std::optional<std::int64_t> buildNumber;
    QString platform;
    QString channel;
    ReleaseArtifact artifact;
    ReleaseInstall install;
    std::optional<ReleaseSignature> signature;
    QString minimumUpdaterVersion;
    // Platform name to minimum OS version text, in document order.
    QList<std::pair<QString, QString>> minimumOS;
    QList<ReleaseDeltaArtifact> deltaArtifacts;
    // UTC; the start of 1970 when the document names none.
    DateTime generatedAt = DateTime::fromTimePoint({});

    // Reads every member, then validates. UpdateFormatError for a malformed or invalid
    // document; a generation time without zone is read as this machine's local time.
    static ReleaseDescriptor fromJson(const Json &json);

    // The first failing rule, as UpdateFormatError.
    void validate() const;

    // The signed and manifest form, every default written out.
    Json toJson() const;
    // toJson with the signature's value emptied, keys sorted at every depth.
    Json toCanonicalSignatureJson() const;
    // The UTF-8 bytes the descriptor signature covers.
    QByteArray canonicalSignatureBytes() const;

    // The "macos" entry of minimumOS.
    std::optional<QString> minimumOSForPlatform() const;

    friend bool operator==(const ReleaseDescriptor &, const ReleaseDescriptor &) = default;
};

// Whether an artifact may be fetched from `url`: https, http or file, and a host unless
// it is a file URL. UpdateUnsupportedError for another scheme, UpdateFormatError for a
// missing host.
void verifyArtifactUrl(const QUrl &url);

} // namespace qv::updrover

#pragma once

#include "packages/updrover/macos/UpdroverKit/mac_install_transaction.h"
#include "packages/updrover/macos/UpdroverKit/mac_verified_stage.h"
#include "packages/updrover/macos/UpdroverKit/stage_provenance_entry.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qv::platform {
class CodeSigning;
class ProcessInfo;
} // namespace qv::platform

namespace qv::updroverkit {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits: the one digest form of the
// install kit.
QString macInstallRequestSHA256(QByteArrayView bytes);

// What is known about the application an install replaces, gathered afresh for every
// request: its install policy, identity, version and build, the digest of its main
// executable, the start identity of its process, its designated code requirement, its
// target class, and a fresh nonce.
struct MacInstallRequestEvidence {
    QString policyID;
    QString packageID;
    QString processStartIdentity;
    QString executableSHA256;
    QString signerIdentity;
    QString targetClass;
    QString executableRelativePath;
    QString currentVersion;
    std::int64_t currentBuildNumber = 0;
    QString currentPackageIdentitySHA256;
    QString targetIdentityProofSHA256;
    QString requestNonce;

    friend bool operator==(const MacInstallRequestEvidence &, const MacInstallRequestEvidence &) = default;
};

// What the install half is asked to install: a verified stage's paths, the digests that
// bind it, its artifact kind, the package identifiers a PKG must produce and the
// marker's inventory.
struct MacInstallRequest {
    QString stagingPath;
    QString stageRoot;
    QString expectedProvenanceSHA256;
    QString artifactKind;
    QString expectedArtifactSHA256;
    QStringList expectedPackageIDs;
    QList<StageProvenanceEntry> provenanceEntries;

    MacInstallRequest() = default;
    MacInstallRequest(QString stagingPath, QString stageRoot, QString expectedProvenanceSHA256, QString artifactKind,
                      QString expectedArtifactSHA256, QStringList expectedPackageIDs,
                      QList<StageProvenanceEntry> provenanceEntries);
    // The request for a verified stage: its paths, the marker's digest, artifact digest
    // and inventory, its kind and PKG receipt identifiers.
    explicit MacInstallRequest(const MacVerifiedStage &verifiedStage);

    // The install request document for the helper: the stage's provenance and signed
    // manifest verified once more against this request and the evidence, the strategy
    // chosen from the artifact kind, and the canonical JSON bytes of the document.
    // MacInstallRequestError with a fixed message; the file system's, the JSON reader's
    // and the stage provenance's errors pass on unchanged.
    QByteArray helperRequestData(const QString &transactionID, std::int32_t processIdentifier, const QUrl &bundleURL,
                                 const MacInstallRequestEvidence &evidence) const;

    friend bool operator==(const MacInstallRequest &, const MacInstallRequest &) = default;
};

// Gathers the evidence for an install target.
class MacInstallRequestEvidenceBuilding {
public:
    virtual ~MacInstallRequestEvidenceBuilding() = default;

    // MacInstallPreparationError hostMetadataInvalid for a target that is not this
    // process or whose bundle information is unusable; MacInstallRequestError for the
    // process identity, code signature, designated requirement and nonce; reading the
    // executable fails with the file system's error.
    virtual MacInstallRequestEvidence build(const MacInstallTarget &target) const = 0;
};

// The evidence of the running application, from the operating system's facilities.
class SystemMacInstallRequestEvidenceBuilder final : public MacInstallRequestEvidenceBuilding {
public:
    // `count` bytes from a cryptographically secure source; none when it fails.
    using SecureRandom = std::function<std::optional<QByteArray>(qsizetype count)>;
    // Whether the current user may write into a directory.
    using WritableCheck = std::function<bool(const QString &directory)>;

    SystemMacInstallRequestEvidenceBuilder(std::shared_ptr<const platform::ProcessInfo> processes,
                                           std::shared_ptr<const platform::CodeSigning> codeSigning,
                                           SecureRandom secureRandom = systemSecureRandom(),
                                           WritableCheck isWritable = currentUserCanWrite());

    MacInstallRequestEvidence build(const MacInstallTarget &target) const override;

    // A file name that stays in its directory: not empty, ".", "..", and without "/" or NUL.
    static bool isSimpleComponent(QStringView name);
    // "protectedApplication" for a bundle directly in "/Applications" when the user cannot
    // write there (the privileged helper must replace it), else "applicationBundle".
    static QString targetClass(const QString &bundlePath, const WritableCheck &isWritable);
    static SecureRandom systemSecureRandom();
    static WritableCheck currentUserCanWrite();

private:
    QString processStartIdentity(std::int32_t processIdentifier) const;
    QString designatedRequirement(const QString &bundlePath) const;
    QString requestNonce() const;

    std::shared_ptr<const platform::ProcessInfo> _processes;
    std::shared_ptr<const platform::CodeSigning> _codeSigning;
    SecureRandom _secureRandom;
    WritableCheck _isWritable;
};

} // namespace qv::updroverkit

#pragma once

#include "packages/updrover/macos/UpdroverKit/mac_install_request.h"
#include "packages/updrover/macos/UpdroverKit/mac_tool_runner.h"
#include "packages/updrover/macos/UpdroverKit/mac_verified_stage.h"
#include "packages/updrover/macos/UpdroverKit/release_descriptor.h"
#include "packages/updrover/macos/UpdroverKit/runtime_archive_limits.h"
#include "packages/updrover/macos/UpdroverKit/runtime_update_results.h"
#include "packages/updrover/macos/UpdroverKit/stage_provenance.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace qv::updroverkit {

// A staged artifact: the staged application bundle ("zip", "dmg") or the stage root
// itself ("pkgInstaller"), the owned stage directory, and its sealed marker.
struct RuntimeStagedArtifact {
    QUrl stagedPath;
    QUrl stageRoot;
    StageProvenanceState provenance;
};

// The staging root to hand the stager: this user's private folder (mode 0700) in the
// runtime directory, else in the temporary directory, made when missing. A folder there
// that is a link, not a directory or another user's is RuntimeFileError; it is never used.
QUrl defaultPrivateStagingRoot();

// Checks a staged application bundle (file URL) for the expected team identifier in
// place of the system tools; it fails by throwing.
using ApplicationTrustValidator = std::function<void(const QUrl &bundle, const QString &expectedTeamIdentifier)>;

// Turns a downloaded, digest-verified artifact into an owned stage the install path can
// trust: the descriptor must name the expected package, macOS's trust tools must vouch for
// the artifact, exactly the configured application (or the package) goes into a fresh
// owned stage beside a copy of the artifact and the signed release manifest, and the stage
// is sealed with its provenance marker. A failure after the stage was made removes it.
// Synchronous; blocks while the tools run. Refusals are RuntimeError outcomes; file-system
// errors (RuntimeFileError), tool launch errors, the ZIP checks' and the provenance
// code's errors pass on unchanged.
class MacArtifactStager {
public:
    // Without a runner the real tools are run; without a loader installRequest cannot
    // load a stage (the update client gives it the install half's loader).
    explicit MacArtifactStager(std::shared_ptr<MacToolRunner> toolRunner = nullptr,
                               MacVerifiedStageLoader verifiedStageLoader = {});

    // When set, replaces the system-tool trust checks and the signing-team comparison.
    std::optional<ApplicationTrustValidator> applicationTrustValidator;

    RuntimeStagedArtifact stageZip(const QUrl &archive, const QUrl &stagingRoot, const ReleaseDescriptor &descriptor,
                                   const QString &expectedPackageId, const QString &expectedTeamIdentifier,
                                   const RuntimeArchiveLimits &limits) const;

    RuntimeStagedArtifact stageDMG(const QUrl &dmg, const QUrl &stagingRoot, const ReleaseDescriptor &descriptor,
                                   const QString &expectedPackageId, const QString &expectedTeamIdentifier) const;

    RuntimeStagedArtifact stagePKG(const QUrl &pkg, const QUrl &stagingRoot, const ReleaseDescriptor &descriptor,
                                   const QString &expectedPackageId) const;

    // Has the stage verified again from disk by the install half and refuses
    // (installHandoffFailure "Retained staged update identity changed.") when it no longer
    // matches what was staged; gives the install request built from the verified stage.
    MacInstallRequest installRequest(const RuntimeStagedUpdate &staged, const QString &expectedPackageID,
                                     const TrustedReleasePublicKeys &trustedReleasePublicKeys) const;

    // The signed "expectedPackageIds" of an installer package's descriptor, in stored
    // order; empty for every other kind and whenever the member is missing or malformed.
    static QStringList expectedPackageIDs(const ReleaseDescriptor &descriptor);

    // The mount point in "hdiutil attach -plist" output.
    static QUrl mountPoint(const QByteArray &attachOutput);

    // The "identifier" of every file named "PackageInfo" below `directory`.
    static QSet<QString> packageIdentifiers(const QString &directory);

private:
    QByteArray run(const QString &tool, const QStringList &arguments, bool capturesOutput) const;
    QUrl ownedStage(const QUrl &stagingRoot) const;
    void validateApp(const QString &bundle, const QString &expectedPackageId,
                     const QString &expectedTeamIdentifier) const;
    RuntimeStagedArtifact finalize(const QUrl &stagedPath, const QUrl &stageRoot,
                                   const ReleaseDescriptor &descriptor) const;

    std::shared_ptr<MacToolRunner> _toolRunner;
    MacVerifiedStageLoader _verifiedStageLoader;
};

} // namespace qv::updroverkit

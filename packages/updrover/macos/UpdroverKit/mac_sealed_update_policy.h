#pragma once

#include "packages/updrover/macos/UpdroverKit/mac_verified_stage.h"

#include <QString>
#include <QStringView>
#include <QUrl>
#include <QVariantMap>

#include <optional>

namespace qv::platform {
class CodeSigning;
} // namespace qv::platform

namespace qv::updroverkit {

// The install helper executable inside the application bundle.
inline constexpr QStringView macInstallHelperRelativePath = u"Contents/Helpers/UpdroverInstallHelper";

// What the application's information dictionary says the install helper must be: the
// signing identifier it carries (its service identifier) and the code requirement it
// satisfies. Both belong to the deployment.
struct MacInstallHelperSigning {
    QString serviceID;
    QString requirement;

    // "UpdroverInstallHelperServiceID" (text) and "UpdroverInstallHelperRequirement"
    // (text, not empty); none when either is missing or malformed.
    static std::optional<MacInstallHelperSigning> fromInfoDictionary(const QVariantMap &info);
};

// Whether the code at `helperPath` is the genuine install helper: validly signed,
// satisfying the requirement (which must compile) and signed with the service identifier
// as its signing identifier. Every check of the helper's signature applies this same test.
bool macInstallHelperSignatureHolds(const platform::CodeSigning &codeSigning, const QString &helperPath,
                                    const MacInstallHelperSigning &signing);

// The release public keys the stage's manifest must be signed with, by key identifier.
// They are sealed into the install helper's signed information property list (a policy
// document under "UpdroverSealedPolicy" and its canonical digest under
// "UpdroverSealedPolicySHA256"), never taken from the updater or the stage. Checks, in
// order: the helper exists, is executable, is the genuine helper (as
// macInstallHelperSignatureHolds, configured by the bundle's own information
// dictionary), carries the policy with its exact digest, is bound to this application's
// bundle identifier, and every key entry is well formed. Each refusal is one
// MacInstallPreparationError; nothing is cached.
TrustedReleasePublicKeys macTrustedReleasePublicKeys(const QString &mainBundlePath,
                                                     const platform::CodeSigning &codeSigning);

// For the self-check host alone: the trusted keys as above, then the stage verified with
// them (or the first failure).
MacVerifiedStage macLoadVerifiedStageForSmokeHost(const QUrl &stagedPath, const QUrl &stageRoot,
                                                  const QString &expectedPackageID, const QString &mainBundlePath,
                                                  const platform::CodeSigning &codeSigning);

} // namespace qv::updroverkit

#include "mac_sealed_update_policy.h"

#include "packages/updrover/macos/UpdroverKit/mac_bundle_info.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_preparation.h"
#include "packages/updrover/macos/UpdroverKit/property_list.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/strict_base64.h"
#include "platform/app_bundle/application_bundle.h"
#include "platform/code_signing/code_signing.h"
#include "runtime/core/json.h"

#include <QFile>
#include <QSet>

#include <sys/stat.h>
#include <unistd.h>

namespace qv::updroverkit {

namespace shared = updrover::shared;

namespace {

using PreparationCode = MacInstallPreparationError::Code;

[[noreturn]] void refusePolicy(PreparationCode code) { throw MacInstallPreparationError(code); }

void requirePolicy(bool condition, PreparationCode code)
{
    if (!condition) {
        refusePolicy(code);
    }
}

std::optional<QString> stringMember(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(found->get<std::string>());
}

Json parsedPolicy(const QByteArray &bytes)
{
    try {
        Json policy = shared::readJsonDocument(bytes);
        requirePolicy(policy.is_object(), PreparationCode::helperPolicyInvalid);
        return policy;
    } catch (const shared::JsonDocumentError &) {
        refusePolicy(PreparationCode::helperPolicyInvalid);
    }
}

QString policyDigest(const Json &policy)
{
    try {
        return StageProvenance::canonicalJSONSHA256(policy);
    } catch (const std::exception &) {
        refusePolicy(PreparationCode::helperPolicyInvalid);
    }
}

void storeKey(TrustedReleasePublicKeys &keys, const Json &entry)
{
    const QSet<QString> expected{QStringLiteral("algorithm"), QStringLiteral("keyId"), QStringLiteral("publicKeyBase64")};
    QSet<QString> names;
    for (const auto &[name, value] : entry.items()) {
        names.insert(QString::fromStdString(name));
    }
    requirePolicy(names == expected, PreparationCode::helperReleaseKeysInvalid);
    requirePolicy(stringMember(entry, "algorithm") == u"ed25519", PreparationCode::helperReleaseKeysInvalid);
    const std::optional<QString> keyId = stringMember(entry, "keyId");
    requirePolicy(keyId && !keyId->isEmpty() && !keys.contains(*keyId), PreparationCode::helperReleaseKeysInvalid);
    const std::optional<QString> encoded = stringMember(entry, "publicKeyBase64");
    const std::optional<QByteArray> key = encoded ? shared::decodeStrictBase64(*encoded) : std::nullopt;
    requirePolicy(key && key->size() == 32, PreparationCode::helperReleaseKeysInvalid);
    keys.insert(*keyId, *key);
}

} // namespace

std::optional<MacInstallHelperSigning> MacInstallHelperSigning::fromInfoDictionary(const QVariantMap &info)
{
    const std::optional<QString> serviceID = macInfoString(info, QStringLiteral("UpdroverInstallHelperServiceID"));
    const std::optional<QString> requirement = macInfoString(info, QStringLiteral("UpdroverInstallHelperRequirement"));
    if (!serviceID || !requirement || requirement->isEmpty()) {
        return std::nullopt;
    }
    return MacInstallHelperSigning{*serviceID, *requirement};
}

bool macInstallHelperSignatureHolds(const platform::CodeSigning &codeSigning, const QString &helperPath,
                                    const MacInstallHelperSigning &signing)
{
    const std::optional<platform::CodeRequirement> requirement = platform::CodeRequirement::tryCompile(signing.requirement);
    if (!requirement || codeSigning.checkStaticCode(helperPath, &*requirement) != platform::CodeSigningStatus::success) {
        return false;
    }
    const platform::CodeSigningResult<platform::CodeSigningInformation> information =
        codeSigning.signingInformation(helperPath);
    return information.ok() && information.value->identifier == signing.serviceID;
}

TrustedReleasePublicKeys macTrustedReleasePublicKeys(const QString &mainBundlePath,
                                                     const platform::CodeSigning &codeSigning)
{
    const platform::ApplicationBundle bundle(mainBundlePath);
    const std::optional<QVariantMap> mainInfo = macBundleInfoDictionary(bundle.path());

    // The helper file.
    const QString helper = bundle.path() + u'/' + macInstallHelperRelativePath.toString();
    const QByteArray helperName = QFile::encodeName(helper);
    struct stat status {};
    requirePolicy(::stat(helperName.constData(), &status) == 0, PreparationCode::helperMissing);
    requirePolicy(::access(helperName.constData(), X_OK) == 0, PreparationCode::helperNotExecutable);

    // Its signature: the same requirement and signing identifier that authenticate the
    // helper everywhere else, so the keys never come from a helper the install path would
    // refuse to talk to.
    const std::optional<MacInstallHelperSigning> signing =
        mainInfo ? MacInstallHelperSigning::fromInfoDictionary(*mainInfo) : std::nullopt;
    requirePolicy(signing && macInstallHelperSignatureHolds(codeSigning, helper, *signing), PreparationCode::helperSignatureInvalid);

    // The policy its signature binds.
    const platform::CodeSigningResult<platform::CodeSigningInformation> information =
        codeSigning.signingInformation(helper);
    requirePolicy(information.ok() && information.value->infoPlist, PreparationCode::helperPolicyInvalid);
    const std::optional<QVariantMap> helperInfo = [&]() -> std::optional<QVariantMap> {
        try {
            const QVariant root = readXmlPropertyList(*information.value->infoPlist);
            return root.typeId() == QMetaType::QVariantMap ? std::optional(root.toMap()) : std::nullopt;
        } catch (const XmlReadError &) {
            return std::nullopt;
        }
    }();
    requirePolicy(helperInfo.has_value(), PreparationCode::helperPolicyInvalid);
    const QVariant sealed = helperInfo->value(QStringLiteral("UpdroverSealedPolicy"));
    const std::optional<QString> sealedDigest = macInfoString(*helperInfo, QStringLiteral("UpdroverSealedPolicySHA256"));
    requirePolicy(sealed.typeId() == QMetaType::QByteArray && sealedDigest, PreparationCode::helperPolicyInvalid);
    const Json policy = parsedPolicy(sealed.toByteArray());
    // Taken over the parsed policy, so indentation and member order in the stored
    // document do not matter; compared exactly, so the stored digest must be lower case.
    requirePolicy(policyDigest(policy) == *sealedDigest, PreparationCode::helperPolicyInvalid);

    // Bound to this application.
    const std::optional<QString> policyPackage = stringMember(policy, "applicationPackageId");
    const std::optional<QString> bundleIdentifier =
        mainInfo ? macInfoString(*mainInfo, QStringLiteral("CFBundleIdentifier")) : std::nullopt;
    requirePolicy(policyPackage == bundleIdentifier, PreparationCode::helperPolicyInvalid);

    // The keys.
    const auto found = policy.find("releaseRootPublicKeys");
    requirePolicy(found != policy.end() && found->is_array() && !found->empty(), PreparationCode::helperPolicyInvalid);
    for (const Json &entry : *found) {
        requirePolicy(entry.is_object(), PreparationCode::helperPolicyInvalid);
    }
    TrustedReleasePublicKeys keys;
    for (const Json &entry : *found) {
        storeKey(keys, entry);
    }
    return keys;
}

MacVerifiedStage macLoadVerifiedStageForSmokeHost(const QUrl &stagedPath, const QUrl &stageRoot,
                                                  const QString &expectedPackageID, const QString &mainBundlePath,
                                                  const platform::CodeSigning &codeSigning)
{
    const TrustedReleasePublicKeys keys = macTrustedReleasePublicKeys(mainBundlePath, codeSigning);
    return MacVerifiedStage::loadAndVerify(stagedPath, stageRoot, expectedPackageID, keys);
}

} // namespace qv::updroverkit

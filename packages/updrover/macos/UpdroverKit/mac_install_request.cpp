#include "mac_install_request.h"

#include "packages/updrover/macos/UpdroverKit/mac_bundle_info.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_preparation.h"
#include "packages/updrover/macos/UpdroverKit/runtime_json_readers.h"
#include "packages/updrover/macos/UpdroverKit/standardized_path.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/digest.h"
#include "platform/app_bundle/application_bundle.h"
#include "platform/code_signing/code_signing.h"
#include "platform/process_info/process_info.h"
#include "runtime/core/json.h"

#include <sodium.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <limits>

#include <unistd.h>

namespace qv::updroverkit {

namespace shared = updrover::shared;

namespace {

const QString callerIdentityUnavailable = QStringLiteral("Caller process identity is unavailable.");
const QString callerSignatureInvalid = QStringLiteral("Caller code signature is invalid.");
const QString callerRequirementUnavailable = QStringLiteral("Caller designated requirement is unavailable.");
const QString nonceFailed = QStringLiteral("Secure request nonce generation failed.");
const QString provenanceNotBound = QStringLiteral("Stage provenance is not bound to the install request.");
const QString manifestInvalid = QStringLiteral("Signed release manifest is invalid.");
const QString manifestDigestChanged = QStringLiteral("Signed release manifest digest changed.");
const QString receiptsOnlyForPkg = QStringLiteral("Package receipt IDs are only valid for PKG updates.");
const QString receiptsNotBound = QStringLiteral("PKG receipt IDs are not bound to the signed manifest.");
const QString noStrategy = QStringLiteral("The staged artifact has no native helper strategy.");

[[noreturn]] void failure(const QString &message) { throw macInstallRequestFailure(message); }

void require(bool condition, const QString &message)
{
    if (!condition) {
        failure(message);
    }
}

[[noreturn]] void hostMetadataInvalid()
{
    throw MacInstallPreparationError(MacInstallPreparationError::Code::hostMetadataInvalid);
}


// The last component of the path exactly as given: "." and ".." stay, a trailing "/" does not.
QString lastComponentAsGiven(const QUrl &url)
{
    QString path = url.toLocalFile();
    while (path.size() > 1 && path.endsWith(u'/')) {
        path.chop(1);
    }
    return path == u"/" ? path : path.section(u'/', -1);
}

std::string text(const QString &value) { return shared::jsonStringFromUtf16(value); }

std::optional<QString> stringAt(const Json &object, const char *key)
{
    const Json *value = objectMember(object, key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(value->get<std::string>());
}

// A whole decimal integer: an optional sign, then ASCII digits only, within 64 bits.
std::optional<std::int64_t> decimalInteger(const QString &text)
{
    qsizetype start = 0;
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        start = 1;
    }
    if (start >= text.size()) {
        return std::nullopt;
    }
    // Accumulated as a negative number, whose range reaches one further.
    std::int64_t value = 0;
    for (qsizetype i = start; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        const int digit = c - u'0';
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<std::int64_t>::min()) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

struct Strategy {
    const char *strategy;
    const char *provider;
};

// Step 6 of the document: what the helper is to do for this kind.
Strategy strategyFor(const MacInstallRequest &request, const Json &manifest)
{
    if (request.artifactKind == u"zip" || request.artifactKind == u"dmg") {
        require(request.expectedPackageIDs.isEmpty(), receiptsOnlyForPkg);
        return {"directoryReplace", "platformDirectory"};
    }
    if (request.artifactKind == u"pkgInstaller") {
        const Json *install = objectMember(manifest, "install");
        const Json *pkg = install ? objectMember(*install, "macosPkg") : nullptr;
        const Json *ids = pkg ? objectMember(*pkg, "expectedPackageIds") : nullptr;
        const Json *relaunch = pkg ? objectMember(*pkg, "relaunchAfterInstall") : nullptr;
        require(install && install->is_object() && pkg && pkg->is_object() && ids && ids->is_array()
                    && ids->size() == 1 && (*ids)[0].is_string() && relaunch && relaunch->is_boolean()
                    && !relaunch->get<bool>(),
                receiptsNotBound);
        require(QStringList{QString::fromStdString((*ids)[0].get<std::string>())} == request.expectedPackageIDs,
                receiptsNotBound);
        return {"verifiedInstallerHandoff", "macosInstaller"};
    }
    failure(noStrategy);
}

} // namespace

QString macInstallRequestSHA256(QByteArrayView bytes) { return shared::sha256DigestText(bytes); }

MacInstallRequest::MacInstallRequest(QString stagingPath, QString stageRoot, QString expectedProvenanceSHA256,
                                     QString artifactKind, QString expectedArtifactSHA256,
                                     QStringList expectedPackageIDs, QList<StageProvenanceEntry> provenanceEntries)
    : stagingPath(std::move(stagingPath)), stageRoot(std::move(stageRoot)),
      expectedProvenanceSHA256(std::move(expectedProvenanceSHA256)), artifactKind(std::move(artifactKind)),
      expectedArtifactSHA256(std::move(expectedArtifactSHA256)), expectedPackageIDs(std::move(expectedPackageIDs)),
      provenanceEntries(std::move(provenanceEntries))
{
}

MacInstallRequest::MacInstallRequest(const MacVerifiedStage &verifiedStage)
    : MacInstallRequest(verifiedStage.stagedPath.toLocalFile(), verifiedStage.stageRoot.toLocalFile(),
                        verifiedStage.provenance.markerSHA256, verifiedStage.artifactKind,
                        verifiedStage.provenance.marker.artifactSha256, verifiedStage.expectedPackageIDs,
                        verifiedStage.provenance.marker.entries)
{
}

QByteArray MacInstallRequest::helperRequestData(const QString &transactionID, std::int32_t processIdentifier,
                                                const QUrl &bundleURL, const MacInstallRequestEvidence &evidence) const
{
    // 1, 2. The stage as it is now, against the digest the request carries.
    const QString root = standardizedPath(stageRoot);
    const QString staged = standardizedPath(stagingPath);
    const StageProvenanceMarker marker = StageProvenance::verify(QUrl::fromLocalFile(root), expectedProvenanceSHA256);

    // 3. The marker belongs to this request.
    require(marker.packageId == evidence.packageID && marker.artifactSha256 == expectedArtifactSHA256,
            provenanceNotBound);

    // 4. The signed manifest, as far as the document uses it.
    const Json manifest = readMacReleaseManifest(root);
    require(manifest.is_object(), manifestInvalid);
    require(stringAt(manifest, "packageId") == evidence.packageID, manifestInvalid);
    const std::optional<QString> version = stringAt(manifest, "version");
    require(version.has_value(), manifestInvalid);
    const Json *artifact = objectMember(manifest, "artifact");
    require(artifact && artifact->is_object(), manifestInvalid);
    require(stringAt(*artifact, "sha256") == expectedArtifactSHA256, manifestInvalid);
    const std::optional<std::int64_t> artifactLength = exactInt64(objectMember(*artifact, "length"));
    require(artifactLength && *artifactLength >= 1, manifestInvalid);
    const Json *signature = objectMember(manifest, "signature");
    require(signature && signature->is_object(), manifestInvalid);
    require(stringAt(*signature, "algorithm") == u"ed25519", manifestInvalid);
    const std::optional<QString> keyId = stringAt(*signature, "publicKeyId");
    const std::optional<QString> signatureValue = stringAt(*signature, "value");
    require(keyId && signatureValue, manifestInvalid);

    // 5. Still the manifest the marker's descriptor digest names.
    require(shared::sha256DigestText(macInstallCanonicalJSON(manifest)) == marker.descriptorSha256,
            manifestDigestChanged);

    // 6 to 8.
    const Strategy strategy = strategyFor(*this, manifest);
    const std::int64_t desiredBuildNumber = exactInt64(objectMember(manifest, "buildNumber")).value_or(0);
    const QString ownershipNonce = macInstallRequestSHA256(marker.nonce.toUtf8());

    // 9. The document; its keys are written in ascending order at every level.
    Json caller = Json::object();
    caller["executableSha256"] = text(evidence.executableSHA256);
    caller["packageId"] = text(evidence.packageID);
    caller["processId"] = processIdentifier;
    caller["processStartIdentity"] = text(evidence.processStartIdentity);
    caller["signerIdentity"] = text(evidence.signerIdentity);

    Json currentIdentity = Json::object();
    currentIdentity["buildNumber"] = evidence.currentBuildNumber;
    currentIdentity["packageIdentitySha256"] = text(evidence.currentPackageIdentitySHA256);
    currentIdentity["version"] = text(evidence.currentVersion);

    Json desiredIdentity = Json::object();
    desiredIdentity["buildNumber"] = desiredBuildNumber;
    desiredIdentity["packageIdentitySha256"] = text(marker.descriptorSha256);
    desiredIdentity["version"] = text(*version);

    Json signedDescriptor = Json::object();
    signedDescriptor["canonicalSha256"] = text(marker.descriptorSha256);
    signedDescriptor["keyId"] = text(*keyId);
    signedDescriptor["signatureAlgorithm"] = "ed25519";
    signedDescriptor["signatureBase64"] = text(*signatureValue);

    Json stage = Json::object();
    stage["artifactLength"] = *artifactLength;
    stage["artifactSha256"] = text(expectedArtifactSHA256);
    stage["ownershipNonce"] = text(ownershipNonce);
    stage["pathHint"] = text(staged);
    stage["provenanceSha256"] = text(expectedProvenanceSHA256);

    Json target = Json::object();
    target["class"] = text(evidence.targetClass);
    target["executableRelativePath"] = text(evidence.executableRelativePath);
    target["identityProofSha256"] = text(evidence.targetIdentityProofSHA256);
    target["pathHint"] = text(standardizedPath(bundleURL.toLocalFile()));
    target["targetNameHint"] = text(lastComponentAsGiven(bundleURL));

    Json document = Json::object();
    document["caller"] = std::move(caller);
    document["currentIdentity"] = std::move(currentIdentity);
    document["desiredIdentity"] = std::move(desiredIdentity);
    document["diagnosticsDestination"] = Json{{"kind", "platformLog"}};
    document["packageId"] = text(evidence.packageID);
    document["policyId"] = text(evidence.policyID);
    document["protocolVersion"] = 1;
    document["provider"] = strategy.provider;
    document["requestNonce"] = text(evidence.requestNonce);
    document["schemaVersion"] = 1;
    document["signedDescriptor"] = std::move(signedDescriptor);
    document["stage"] = std::move(stage);
    document["strategy"] = strategy.strategy;
    document["target"] = std::move(target);
    document["transactionId"] = text(transactionID);
    return macInstallCanonicalJSON(document);
}

SystemMacInstallRequestEvidenceBuilder::SystemMacInstallRequestEvidenceBuilder(
    std::shared_ptr<const platform::ProcessInfo> processes, std::shared_ptr<const platform::CodeSigning> codeSigning,
    SecureRandom secureRandom, WritableCheck isWritable)
    : _processes(std::move(processes)), _codeSigning(std::move(codeSigning)), _secureRandom(std::move(secureRandom)),
      _isWritable(std::move(isWritable))
{
}

bool SystemMacInstallRequestEvidenceBuilder::isSimpleComponent(QStringView name)
{
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(QChar(u'\0'));
}

QString SystemMacInstallRequestEvidenceBuilder::targetClass(const QString &bundlePath, const WritableCheck &isWritable)
{
    const QString parent = standardizedParent(standardizedPath(bundlePath));
    return parent == u"/Applications" && !isWritable(parent) ? QStringLiteral("protectedApplication")
                                                             : QStringLiteral("applicationBundle");
}

SystemMacInstallRequestEvidenceBuilder::SecureRandom SystemMacInstallRequestEvidenceBuilder::systemSecureRandom()
{
    return [](qsizetype count) -> std::optional<QByteArray> {
        if (count < 0 || sodium_init() < 0) {
            return std::nullopt;
        }
        QByteArray bytes(count, Qt::Uninitialized);
        randombytes_buf(bytes.data(), size_t(count));
        return bytes;
    };
}

SystemMacInstallRequestEvidenceBuilder::WritableCheck SystemMacInstallRequestEvidenceBuilder::currentUserCanWrite()
{
    return [](const QString &directory) { return ::access(QFile::encodeName(directory).constData(), W_OK) == 0; };
}

QString SystemMacInstallRequestEvidenceBuilder::processStartIdentity(std::int32_t processIdentifier) const
{
    const std::optional<platform::ProcessStartTime> started =
        _processes ? _processes->startTime(processIdentifier) : std::nullopt;
    require(started.has_value(), callerIdentityUnavailable);
    return QStringLiteral("macos:%1:%2").arg(started->seconds).arg(started->microseconds);
}

QString SystemMacInstallRequestEvidenceBuilder::designatedRequirement(const QString &bundlePath) const
{
    require(_codeSigning && _codeSigning->checkStaticCode(bundlePath) == platform::CodeSigningStatus::success,
            callerSignatureInvalid);
    const platform::CodeSigningResult<platform::CodeSigningInformation> information =
        _codeSigning->signingInformation(bundlePath);
    require(information.ok() && !information.value->designatedRequirement.isEmpty(), callerRequirementUnavailable);
    return information.value->designatedRequirement;
}

QString SystemMacInstallRequestEvidenceBuilder::requestNonce() const
{
    const std::optional<QByteArray> bytes = _secureRandom ? _secureRandom(32) : std::nullopt;
    require(bytes && bytes->size() == 32, nonceFailed);
    return QString::fromLatin1(bytes->toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

MacInstallRequestEvidence SystemMacInstallRequestEvidenceBuilder::build(const MacInstallTarget &target) const
{
    // 1. Only the running application may be replaced.
    if (!_processes || target.processIdentifier != _processes->currentProcessIdentifier()) {
        hostMetadataInvalid();
    }

    // 2, 3. Its bundle's information.
    const QString bundlePath = standardizedPath(target.bundleURL.toLocalFile());
    const std::optional<QVariantMap> info =
        target.bundleURL.isLocalFile() ? macBundleInfoDictionary(bundlePath) : std::nullopt;
    if (!info || info->isEmpty()) {
        hostMetadataInvalid();
    }
    const auto entry = [&](const char *key) {
        const std::optional<QString> value = macInfoString(*info, QString::fromLatin1(key));
        if (!value) {
            hostMetadataInvalid();
        }
        return *value;
    };
    MacInstallRequestEvidence evidence;
    evidence.policyID = entry("UpdroverInstallPolicyID");
    evidence.packageID = entry("CFBundleIdentifier");
    const QString executableName = entry("CFBundleExecutable");
    evidence.currentVersion = entry("CFBundleShortVersionString");
    const std::optional<std::int64_t> build = decimalInteger(entry("CFBundleVersion"));
    if (!isSimpleComponent(executableName) || evidence.currentVersion.isEmpty() || !build || *build < 0) {
        hostMetadataInvalid();
    }
    evidence.currentBuildNumber = *build;

    // 4. The main executable, hashed whole.
    evidence.executableRelativePath = QStringLiteral("Contents/MacOS/") + executableName;
    evidence.executableSHA256 = shared::FileSha256(bundlePath + u'/' + evidence.executableRelativePath).run();

    // 5 to 7.
    evidence.processStartIdentity = processStartIdentity(target.processIdentifier);
    evidence.signerIdentity = designatedRequirement(bundlePath);
    evidence.currentPackageIdentitySHA256 =
        macInstallRequestSHA256((evidence.packageID + u'\n' + evidence.currentVersion + u'\n'
                                 + QString::number(evidence.currentBuildNumber) + u'\n' + evidence.executableSHA256)
                                    .toUtf8());

    // 8.
    evidence.targetClass = targetClass(bundlePath, _isWritable);

    // 9, 10.
    evidence.requestNonce = requestNonce();
    evidence.targetIdentityProofSHA256 = evidence.executableSHA256;
    return evidence;
}

} // namespace qv::updroverkit

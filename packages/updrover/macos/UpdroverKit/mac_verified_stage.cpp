#include "mac_verified_stage.h"

#include "packages/updrover/macos/UpdroverKit/mac_bundle_info.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_preparation.h"
#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/macos/UpdroverKit/runtime_json_readers.h"
#include "packages/updrover/macos/UpdroverKit/standardized_path.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/ed25519.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/strict_base64.h"
#include "runtime/core/json.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::updroverkit {

namespace shared = updrover::shared;

namespace {

const QString trustedIdentityRequired = QStringLiteral("Trusted release identity is required.");
const QString notOwned = QStringLiteral("Staged update is not owned by its stage root.");
const QString manifestUnsafe = QStringLiteral("Signed release manifest is missing or unsafe.");
const QString manifestInvalid = QStringLiteral("Signed release manifest is invalid.");
const QString notUtf8 = QStringLiteral("Canonical JSON is not UTF-8.");
const QString verificationFailed = QStringLiteral("Signed release manifest verification failed.");
const QString bindingFailed = QStringLiteral("Signed package, artifact, and stage binding failed.");
const QString noStrategy = QStringLiteral("The staged artifact has no native helper strategy.");
const QString artifactUnsafe = QStringLiteral("The retained staged artifact is missing or unsafe.");
const QString artifactOverflow = QStringLiteral("The retained staged artifact length overflowed.");
const QString artifactMismatch = QStringLiteral("The retained staged artifact does not match the signed descriptor.");
const QString bundleChanged = QStringLiteral("Staged application package identity changed.");
const QString pkgPolicyInvalid = QStringLiteral("Signed PKG installation policy is invalid.");

constexpr qint64 fileIdentityChunkBytes = 65536;

[[noreturn]] void failure(const QString &message) { throw macInstallRequestFailure(message); }

[[noreturn]] void fileError(const QString &path, int error)
{
    throw RuntimeFileError(path, QString::fromLocal8Bit(std::strerror(error)));
}

void requireStage(bool condition, const QString &message)
{
    if (!condition) {
        failure(message);
    }
}


// The object itself, a final link not followed; the system's error passes on.
struct stat examine(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        fileError(path, errno);
    }
    return status;
}

QString trimmedText(const QString &text) { return text.trimmed(); }

std::optional<QString> stringAt(const Json &object, const char *key)
{
    const Json *value = objectMember(object, key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(value->get<std::string>());
}

bool isObjectAt(const Json &object, const char *key)
{
    const Json *value = objectMember(object, key);
    return value && value->is_object();
}

bool isStrictUtf8(const std::string &bytes)
{
    const QByteArray raw = QByteArray::fromStdString(bytes);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(raw);
    return !decoder.hasError() && text.toUtf8() == raw;
}

bool holdsOnlyUtf8(const Json &value)
{
    if (value.is_string()) {
        return isStrictUtf8(value.get_ref<const std::string &>());
    }
    if (value.is_object()) {
        for (const auto &[key, element] : value.items()) {
            if (!isStrictUtf8(key) || !holdsOnlyUtf8(element)) {
                return false;
            }
        }
    }
    if (value.is_array()) {
        for (const Json &element : value) {
            if (!holdsOnlyUtf8(element)) {
                return false;
            }
        }
    }
    return true;
}

// Step 5: the manifest fields, in the order the table lists them.
struct CheckedManifest {
    QString kind;
    QString artifactSHA256;
    std::int64_t artifactLength = 0;
    QByteArray publicKey;
    QByteArray signature;
};

CheckedManifest checkManifest(const Json &manifest, const QString &expectedPackageID,
                              const TrustedReleasePublicKeys &trustedKeys)
{
    requireStage(manifest.is_object(), manifestInvalid);
    requireStage(exactInt64(objectMember(manifest, "schemaVersion")) == 3, manifestInvalid);
    requireStage(stringAt(manifest, "platform") == u"macos", manifestInvalid);
    requireStage(stringAt(manifest, "packageId") == expectedPackageID, manifestInvalid);
    requireStage(isObjectAt(manifest, "artifact"), manifestInvalid);
    const Json &artifact = *objectMember(manifest, "artifact");
    const std::optional<QString> kind = stringAt(artifact, "kind");
    requireStage(kind == u"zip" || kind == u"dmg" || kind == u"pkgInstaller", manifestInvalid);
    const std::optional<QString> sha256 = stringAt(artifact, "sha256");
    requireStage(sha256 && shared::isDigestText(*sha256), manifestInvalid);
    const std::optional<std::int64_t> length = exactInt64(objectMember(artifact, "length"));
    requireStage(length && *length >= 1, manifestInvalid);
    requireStage(isObjectAt(manifest, "signature"), manifestInvalid);
    const Json &signature = *objectMember(manifest, "signature");
    requireStage(signature.size() == 3 && objectMember(signature, "algorithm") && objectMember(signature, "publicKeyId")
                && objectMember(signature, "value"),
            manifestInvalid);
    requireStage(stringAt(signature, "algorithm") == u"ed25519", manifestInvalid);
    const std::optional<QString> keyId = stringAt(signature, "publicKeyId");
    requireStage(keyId && !keyId->isEmpty() && trustedKeys.contains(*keyId), manifestInvalid);
    const QByteArray key = trustedKeys.value(*keyId);
    requireStage(key.size() == shared::ed25519PublicKeyBytes, manifestInvalid);
    const std::optional<QString> value = stringAt(signature, "value");
    const std::optional<QByteArray> signatureBytes = value ? shared::decodeStrictBase64(*value) : std::nullopt;
    requireStage(signatureBytes && signatureBytes->size() == shared::ed25519SignatureBytes, manifestInvalid);
    return {*kind, *sha256, *length, key, *signatureBytes};
}

// Step 12 for "pkgInstaller": the signed installer policy, in the table's order.
QStringList checkPkgPolicy(const Json &manifest)
{
    requireStage(isObjectAt(manifest, "install"), pkgPolicyInvalid);
    const Json &install = *objectMember(manifest, "install");
    requireStage(stringAt(install, "strategy") == u"pkgInstaller", pkgPolicyInvalid);
    requireStage(isObjectAt(install, "macosPkg"), pkgPolicyInvalid);
    const Json &pkg = *objectMember(install, "macosPkg");
    const Json *ids = objectMember(pkg, "expectedPackageIds");
    requireStage(ids && ids->is_array() && ids->size() == 1 && (*ids)[0].is_string(), pkgPolicyInvalid);
    const QString id = QString::fromStdString((*ids)[0].get<std::string>());
    requireStage(!trimmedText(id).isEmpty(), pkgPolicyInvalid);
    const Json *relaunch = objectMember(pkg, "relaunchAfterInstall");
    requireStage(relaunch && relaunch->is_boolean() && !relaunch->get<bool>(), pkgPolicyInvalid);
    return {id};
}

bool hasAppExtension(const QString &standardizedPath)
{
    const QString name = standardizedPath.section(u'/', -1);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 && name.mid(dot + 1).toLower() == u"app";
}

} // namespace

std::optional<std::int64_t> exactInt64(const Json *value)
{
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const std::uint64_t number = value->get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return std::int64_t(number);
    }
    return value->get<std::int64_t>();
}

QByteArray macInstallCanonicalJSON(const Json &value)
{
    // Text read from a document is UTF-8 already; text that is not (built in code from
    // broken input) must not reach a signed or hashed form as something else.
    if (!holdsOnlyUtf8(value)) {
        failure(notUtf8);
    }
    return shared::canonicalJsonBytes(value);
}

MacInstallRequestFileIdentity macInstallRequestFileIdentity(const QUrl &file)
{
    const QString path = file.toLocalFile();
    // Without blocking: a pipe put in the artifact's place must not hold the reader.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        fileError(path, errno);
    }
    struct stat opened {};
    if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(descriptor);
        failure(artifactUnsafe);
    }
    shared::Sha256 hash;
    QByteArray chunk(fileIdentityChunkBytes, Qt::Uninitialized);
    std::int64_t length = 0;
    for (;;) {
        const ssize_t count = ::read(descriptor, chunk.data(), size_t(chunk.size()));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            const int error = errno;
            ::close(descriptor);
            fileError(path, error);
        }
        if (count == 0) {
            break;
        }
        if (length > std::numeric_limits<std::int64_t>::max() - count) {
            ::close(descriptor);
            failure(artifactOverflow);
        }
        hash.addData(QByteArrayView(chunk.constData(), count));
        length += count;
    }
    ::close(descriptor);
    return {length, hash.hexResult()};
}

Json readMacReleaseManifest(const QString &stageRootPath)
{
    const QString path = stageRootPath + u'/' + macReleaseManifestFileName.toString();
    const struct stat examined = examine(path);
    requireStage(S_ISREG(examined.st_mode) && examined.st_size > 0 && examined.st_size <= macReleaseManifestMaximumBytes,
            manifestUnsafe);
    // The file was examined as a regular file of bounded size; a link or a larger file
    // put in its place since is refused, not read.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        fileError(path, errno);
    }
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        throw RuntimeFileError(path, file.errorString());
    }
    struct stat opened {};
    if (::fstat(descriptor, &opened) != 0) {
        fileError(path, errno);
    }
    requireStage(S_ISREG(opened.st_mode), manifestUnsafe);
    const QByteArray bytes = file.read(macReleaseManifestMaximumBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        throw RuntimeFileError(path, file.errorString());
    }
    requireStage(!bytes.isEmpty() && bytes.size() <= macReleaseManifestMaximumBytes, manifestUnsafe);
    Json manifest = shared::readJsonDocument(bytes, {macReleaseManifestMaximumBytes, 64});
    if (!manifest.is_object() && !manifest.is_array()) {
        throw shared::JsonDocumentError(shared::JsonDocumentError::Reason::malformed,
                                        QStringLiteral("The top level is neither an object nor a list."));
    }
    return manifest;
}

MacSignedReleaseManifest readSignedMacReleaseManifest(const QString &stageRootPath, const QString &expectedPackageID,
                                                      const TrustedReleasePublicKeys &trustedReleasePublicKeys)
{
    // 3, 4. Bounded and read whole.
    Json manifest = readMacReleaseManifest(stageRootPath);

    // 5. Its fields.
    const CheckedManifest checked = checkManifest(manifest, expectedPackageID, trustedReleasePublicKeys);

    // 6, 7. The signature covers the manifest with an empty signature value.
    Json payload = manifest;
    payload["signature"]["value"] = "";
    const QByteArray signedBytes = macInstallCanonicalJSON(payload);
    requireStage(shared::verifyEd25519(checked.signature, signedBytes, checked.publicKey), verificationFailed);
    return {std::move(manifest), checked.kind, checked.artifactSHA256, checked.artifactLength};
}

MacVerifiedStage MacVerifiedStage::loadAndVerify(const QUrl &stagedPath, const QUrl &stageRoot,
                                                 const QString &expectedPackageID,
                                                 const TrustedReleasePublicKeys &trustedReleasePublicKeys)
{
    // 1. The identity the release must carry.
    const QString packageID = trimmedText(expectedPackageID);
    requireStage(!packageID.isEmpty() && !trustedReleasePublicKeys.isEmpty(), trustedIdentityRequired);

    // 2. The staged path is the stage root or directly inside it.
    requireStage(stagedPath.isLocalFile() && stageRoot.isLocalFile(), notOwned);
    const QString staged = standardizedPath(stagedPath.toLocalFile());
    const QString root = standardizedPath(stageRoot.toLocalFile());
    requireStage(staged == root || standardizedParent(staged) == root, notOwned);

    // 3 to 7. The signed release manifest.
    const MacSignedReleaseManifest checked = readSignedMacReleaseManifest(root, packageID, trustedReleasePublicKeys);
    const Json &manifest = checked.document;

    // 8. The marker as read, then verified against a second read and a fresh inventory.
    const QUrl rootURL = QUrl::fromLocalFile(root);
    const StageProvenanceState provenance = StageProvenance::read(rootURL);
    const StageProvenanceMarker marker = StageProvenance::verify(rootURL, provenance.markerSHA256);

    // 9. Manifest, marker and expected package belong together.
    const QString descriptorSHA256 = shared::sha256DigestText(macInstallCanonicalJSON(manifest));
    requireStage(marker.packageId == packageID && marker.artifactSha256 == checked.artifactSHA256
                && marker.descriptorSha256 == descriptorSHA256,
            bindingFailed);

    // 10. The retained artifact, directly in the stage root.
    const std::optional<QString> artifactName = macStagedArtifactFileName(checked.artifactKind);
    requireStage(artifactName.has_value(), noStrategy);
    const QString artifact = root + u'/' + *artifactName;
    const struct stat artifactStatus = examine(artifact);
    requireStage(standardizedParent(artifact) == root && S_ISREG(artifactStatus.st_mode), artifactUnsafe);

    // 11. Its length and digest are the signed ones.
    const MacInstallRequestFileIdentity identity = macInstallRequestFileIdentity(QUrl::fromLocalFile(artifact));
    requireStage(identity.length == checked.artifactLength && identity.sha256 == checked.artifactSHA256, artifactMismatch);

    // 12. What will be installed.
    QStringList expectedPackageIDs;
    if (checked.artifactKind == u"zip" || checked.artifactKind == u"dmg") {
        const struct stat stagedStatus = examine(staged);
        requireStage(staged != root && hasAppExtension(staged) && S_ISDIR(stagedStatus.st_mode), bundleChanged);
        const std::optional<QVariantMap> info = macBundleInfoDictionary(staged);
        const std::optional<QString> identifier =
            info ? macInfoString(*info, QStringLiteral("CFBundleIdentifier")) : std::nullopt;
        requireStage(identifier == packageID, bundleChanged);
    } else if (checked.artifactKind == u"pkgInstaller") {
        requireStage(staged == root, pkgPolicyInvalid);
        expectedPackageIDs = checkPkgPolicy(manifest);
    } else {
        failure(noStrategy);
    }

    return {QUrl::fromLocalFile(staged), rootURL, provenance, checked.artifactKind, expectedPackageIDs};
}

} // namespace qv::updroverkit

#include "stage_provenance.h"

#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/macos/UpdroverKit/standardized_path.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/stage_inventory.h"
#include "packages/updrover/shared/uuid_v4.h"
#include "runtime/core/json.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringDecoder>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::updroverkit {

namespace shared = updrover::shared;

namespace {

[[noreturn]] void failure(const QString &message) { throw StageProvenanceError(message); }

QString systemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

[[noreturn]] void fileError(const QString &path, int error) { throw RuntimeFileError(path, systemText(error)); }

const QString notUtf8 = QStringLiteral("Canonical stage provenance JSON is not UTF-8.");


QString lastComponent(const QString &standardizedPath) { return standardizedPath.section(u'/', -1); }


// The object's own type: a link is a link. RuntimeFileError when it cannot be examined.
struct stat ownType(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        fileError(path, errno);
    }
    return status;
}

bool isRealDirectory(const struct stat &status) { return S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode); }

QString resolved(const QString &path)
{
    char *result = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!result) {
        fileError(path, errno);
    }
    const QString text = QFile::decodeName(result);
    std::free(result);
    return text;
}

// True when the text can be written as UTF-8: no unpaired surrogate.
bool isUtf8Text(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            return false;
        }
    }
    return true;
}

bool isStrictUtf8(const std::string &bytes)
{
    const QByteArray raw = QByteArray::fromStdString(bytes);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder.decode(raw);
    return !decoder.hasError() && text.toUtf8() == raw;
}

bool holdsOnlyUtf8(const Json &value)
{
    if (value.is_string()) {
        return isStrictUtf8(value.get_ref<const std::string &>());
    }
    if (value.is_object()) {
        for (const auto &[key, member] : value.items()) {
            if (!isStrictUtf8(key) || !holdsOnlyUtf8(member)) {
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

// Decoding a marker as the JSON reader does: required keys present and not null,
// integers as numbers (a whole number written with a fraction counts; the canonical check
// refuses it later), strings as strings.
[[noreturn]] void decodingFailure(const QString &what)
{
    throw StageProvenanceDecodingError(QStringLiteral("Stage provenance marker %1.").arg(what).toStdString());
}

const Json &requiredMember(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end()) {
        decodingFailure(QStringLiteral("has no \"%1\"").arg(QLatin1StringView(key)));
    }
    if (found->is_null()) {
        decodingFailure(QStringLiteral("has null for \"%1\"").arg(QLatin1StringView(key)));
    }
    return *found;
}

QString decodeString(const Json &value, const char *key)
{
    if (!value.is_string()) {
        decodingFailure(QStringLiteral("holds no string for \"%1\"").arg(QLatin1StringView(key)));
    }
    return QString::fromStdString(value.get<std::string>());
}

std::int64_t decodeInteger(const Json &value, const char *key)
{
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return std::int64_t(value.get<std::uint64_t>());
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0
            && number < 9223372036854775808.0) {
            return std::int64_t(number);
        }
    }
    decodingFailure(QStringLiteral("holds no integer for \"%1\"").arg(QLatin1StringView(key)));
}

std::optional<QString> decodeOptionalString(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    return decodeString(*found, key);
}

StageProvenanceEntry decodeEntry(const Json &json)
{
    if (!json.is_object()) {
        decodingFailure(QStringLiteral("holds an entry that is not an object"));
    }
    return {decodeString(requiredMember(json, "path"), "path"), decodeString(requiredMember(json, "kind"), "kind"),
            decodeInteger(requiredMember(json, "length"), "length"), decodeOptionalString(json, "sha256"),
            decodeOptionalString(json, "target")};
}

StageProvenanceMarker decodeMarker(const Json &json)
{
    if (!json.is_object()) {
        decodingFailure(QStringLiteral("is not an object"));
    }
    StageProvenanceMarker marker;
    marker.schemaVersion = decodeInteger(requiredMember(json, "schemaVersion"), "schemaVersion");
    marker.nonce = decodeString(requiredMember(json, "nonce"), "nonce");
    marker.packageId = decodeString(requiredMember(json, "packageId"), "packageId");
    marker.descriptorSha256 = decodeString(requiredMember(json, "descriptorSha256"), "descriptorSha256");
    marker.artifactSha256 = decodeString(requiredMember(json, "artifactSha256"), "artifactSha256");
    const Json &entries = requiredMember(json, "entries");
    if (!entries.is_array()) {
        decodingFailure(QStringLiteral("holds no list for \"entries\""));
    }
    for (const Json &entry : entries) {
        marker.entries.append(decodeEntry(entry));
    }
    return marker;
}

QByteArray readMarkerFile(const QString &path)
{
    // O_NOFOLLOW: the marker was examined as a regular file; a link swapped in since is
    // refused by the system rather than read.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        fileError(path, errno);
    }
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        throw RuntimeFileError(path, file.errorString());
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw RuntimeFileError(path, file.errorString());
    }
    return bytes;
}

void writeNewFile(const QString &path, const QByteArray &bytes)
{
    const int descriptor =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        fileError(path, errno);
    }
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.constData() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            const int error = errno;
            ::close(descriptor);
            fileError(path, error);
        }
        written += count;
    }
    if (::fsync(descriptor) != 0 || ::close(descriptor) != 0) {
        fileError(path, errno);
    }
}

} // namespace

StageProvenanceError::StageProvenanceError(const QString &message) : Error(message.toStdString()) {}

std::optional<QString> macStagedArtifactFileName(const QString &artifactKind)
{
    if (artifactKind == u"zip") {
        return QStringLiteral(".updrover_artifact.zip");
    }
    if (artifactKind == u"dmg") {
        return QStringLiteral("artifact.dmg");
    }
    if (artifactKind == u"pkgInstaller") {
        return QStringLiteral("installer.pkg");
    }
    return std::nullopt;
}

void StageProvenance::validateRelative(const QString &text, const QString &label)
{
    if (!shared::isStageRelativePath(text)) {
        failure(QStringLiteral("Invalid %1: %2").arg(label, text));
    }
}

void StageProvenance::validateRoot(const QUrl &stageRoot, const QString &nonce)
{
    const QString path = standardizedPath(stageRoot);
    const struct stat status = ownType(path);
    if (!isRealDirectory(status) || !shared::isStageNameBoundToNonce(lastComponent(path), nonce)) {
        failure(QStringLiteral("Stage root is not bound to its marker nonce."));
    }
}

QUrl StageProvenance::createOwnedStage(const QUrl &parent, const QUuid &nonce)
{
    const QString parentPath = standardizedPath(parent);
    if (!isRealDirectory(ownType(parentPath))) {
        failure(QStringLiteral("Staging parent must be a real directory."));
    }
    if (standardizedParent(parentPath) == parentPath) {
        failure(QStringLiteral("Filesystem roots cannot be staging parents."));
    }
    const QString nonceText = nonce.toString(QUuid::WithoutBraces).toLower();
    if (!shared::isUuidV4Text(nonceText)) {
        failure(QStringLiteral("Owned staging nonce is invalid."));
    }
    const QString child = parentPath + u'/' + shared::ownedStageName(nonceText);
    if (standardizedParent(child) != parentPath) {
        failure(QStringLiteral("Owned staging child escapes its parent."));
    }
    if (::mkdir(QFile::encodeName(child).constData(), 0777) != 0) {
        fileError(child, errno);
    }
    // The parent may be reached through links; the new directory must still sit directly
    // in what the parent resolves to.
    if (standardizedParent(resolved(child)) != resolved(parentPath)) {
        ::rmdir(QFile::encodeName(child).constData());
        failure(QStringLiteral("Owned staging child escapes its canonical parent."));
    }
    return QUrl::fromLocalFile(child);
}

QList<StageProvenanceEntry> StageProvenance::inventory(const QUrl &stageRoot)
{
    using Reason = shared::StageInventoryError::Reason;
    try {
        return shared::StageInventoryWalk(standardizedPath(stageRoot)).run();
    } catch (const shared::StageInventoryError &error) {
        switch (error.reason()) {
        case Reason::cannotStart:
            failure(QStringLiteral("Unable to enumerate staged update."));
        case Reason::invalidInventoryPath:
            failure(QStringLiteral("Invalid inventory path: %1").arg(error.text()));
        case Reason::invalidSymlinkTarget:
            failure(QStringLiteral("Invalid symlink target: %1").arg(error.text()));
        case Reason::symlinkEscapes:
            failure(QStringLiteral("Staged symlink escapes stage root."));
        case Reason::unsupportedEntry:
            failure(QStringLiteral("Unsupported staged filesystem entry."));
        case Reason::fileSystem:
            throw RuntimeFileError(error.absolutePath(), error.systemReason());
        }
        throw;
    }
}

void StageProvenance::validate(const StageProvenanceMarker &marker)
{
    if (marker.schemaVersion != shared::stageProvenanceSchemaVersion || !shared::isUuidV4Text(marker.nonce)
        || marker.packageId.trimmed().isEmpty() || !shared::isDigestText(marker.descriptorSha256)
        || !shared::isDigestText(marker.artifactSha256)) {
        failure(QStringLiteral("Stage provenance identity is invalid."));
    }
    QSet<QString> seen;
    const StageProvenanceEntry *previous = nullptr;
    for (const StageProvenanceEntry &entry : marker.entries) {
        validateRelative(entry.path, QStringLiteral("entry path"));
        if (seen.contains(entry.path)) {
            failure(QStringLiteral("Stage provenance contains duplicate paths."));
        }
        seen.insert(entry.path);
        if (previous && !shared::stagePathLess(previous->path, entry.path)) {
            failure(QStringLiteral("Stage provenance entries are not sorted."));
        }
        previous = &entry;
        if (entry.kind == shared::stageEntryFile) {
            if (entry.length < 0 || !entry.sha256 || !shared::isDigestText(*entry.sha256) || entry.target) {
                failure(QStringLiteral("Provenance file entry is invalid."));
            }
        } else if (entry.kind == shared::stageEntryDirectory) {
            if (entry.length != 0 || entry.sha256 || entry.target) {
                failure(QStringLiteral("Provenance directory entry is invalid."));
            }
        } else if (entry.kind == shared::stageEntrySymlink) {
            if (entry.length != 0 || entry.sha256 || !entry.target) {
                failure(QStringLiteral("Provenance symlink entry is invalid."));
            }
            validateRelative(*entry.target, QStringLiteral("symlink target"));
        } else {
            failure(QStringLiteral("Unsupported provenance entry kind."));
        }
    }
}

QByteArray StageProvenance::canonicalBytes(const StageProvenanceMarker &marker)
{
    bool encodable = isUtf8Text(marker.nonce) && isUtf8Text(marker.packageId) && isUtf8Text(marker.descriptorSha256)
                     && isUtf8Text(marker.artifactSha256);
    for (const StageProvenanceEntry &entry : marker.entries) {
        encodable = encodable && isUtf8Text(entry.path) && isUtf8Text(entry.kind)
                    && isUtf8Text(entry.sha256.value_or(QString())) && isUtf8Text(entry.target.value_or(QString()));
    }
    if (!encodable) {
        failure(notUtf8);
    }
    return shared::stageProvenanceMarkerBytes(marker);
}

StageProvenanceState StageProvenance::write(const QUrl &stageRoot, const QString &nonce, const QString &packageID,
                                            const QString &descriptorSHA256, const QString &artifactSHA256)
{
    validateRoot(stageRoot, nonce);
    if (packageID.trimmed().isEmpty() || !shared::isDigestText(descriptorSHA256)
        || !shared::isDigestText(artifactSHA256)) {
        failure(QStringLiteral("Stage provenance metadata is invalid."));
    }
    StageProvenanceMarker marker{shared::stageProvenanceSchemaVersion, nonce, packageID, descriptorSHA256,
                                 artifactSHA256, inventory(stageRoot)};
    const QByteArray bytes = canonicalBytes(marker);
    writeNewFile(standardizedPath(stageRoot) + u'/' + stageProvenanceFileName.toString(), bytes);
    return {std::move(marker), shared::sha256DigestText(bytes)};
}

StageProvenanceState StageProvenance::read(const QUrl &stageRoot)
{
    const QString markerPath = standardizedPath(stageRoot) + u'/' + stageProvenanceFileName.toString();
    const struct stat status = ownType(markerPath);
    if (!S_ISREG(status.st_mode)) {
        failure(QStringLiteral("Stage provenance marker is missing or unsafe."));
    }
    const QByteArray bytes = readMarkerFile(markerPath);
    StageProvenanceMarker marker = decodeMarker(shared::readJsonDocument(bytes));
    validate(marker);
    if (canonicalBytes(marker) != bytes) {
        failure(QStringLiteral("Stage provenance marker is not canonical."));
    }
    validateRoot(stageRoot, marker.nonce);
    return {std::move(marker), shared::sha256DigestText(bytes)};
}

StageProvenanceMarker StageProvenance::verify(const QUrl &stageRoot, const QString &expectedMarkerSHA256)
{
    if (!shared::isDigestText(expectedMarkerSHA256)) {
        failure(QStringLiteral("Expected stage provenance SHA-256 is invalid."));
    }
    StageProvenanceState state = read(stageRoot);
    if (state.markerSHA256 != expectedMarkerSHA256) {
        failure(QStringLiteral("Stage provenance marker digest changed."));
    }
    if (inventory(stageRoot) != state.marker.entries) {
        failure(QStringLiteral("Staged update inventory changed."));
    }
    return std::move(state.marker);
}

void StageProvenance::removeOwnedStage(const QUrl &parent, const QUrl &stageRoot, const QString &nonce)
{
    if (standardizedParent(resolved(standardizedPath(stageRoot))) != resolved(standardizedPath(parent))) {
        failure(QStringLiteral("Owned stage cleanup path escapes parent."));
    }
    const StageProvenanceState state = read(stageRoot);
    if (state.marker.nonce != nonce) {
        failure(QStringLiteral("Owned stage cleanup nonce changed."));
    }
    verify(stageRoot, state.markerSHA256);
    QString reason;
    if (!shared::removeTreeWithoutFollowingLinks(standardizedPath(stageRoot), &reason)) {
        throw RuntimeFileError(standardizedPath(stageRoot), reason);
    }
}

QString StageProvenance::canonicalJSONSHA256(const Json &value)
{
    if (!value.is_object() && !value.is_array()) {
        throw shared::CanonicalJsonError("Canonical JSON needs an object or a list at its top level.");
    }
    if (!holdsOnlyUtf8(value)) {
        failure(notUtf8);
    }
    return shared::canonicalJsonSha256(value);
}

} // namespace qv::updroverkit

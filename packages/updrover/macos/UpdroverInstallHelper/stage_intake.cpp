#include "stage_intake.h"

#include "packages/updrover/macos/UpdroverInstallHelper/install_journal.h"
#include "packages/updrover/macos/UpdroverKit/stage_provenance.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/private_staging_root.h"
#include "packages/updrover/shared/uuid_v4.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::installhelper {

StageIntakeError::StageIntakeError(QString reason) : Error(reason.toStdString()), _reason(std::move(reason)) {}

namespace {

// A marker lists every object of the stage with its digest; this holds a bundle of a few
// hundred thousand files.
constexpr qint64 maximumMarkerBytes = qint64(64) << 20;
constexpr qint64 chunkBytes = qint64(1) << 20;

[[noreturn]] void refuse(const char *reason) { throw StageIntakeError(QString::fromLatin1(reason)); }

class OpenDescriptor {
public:
    explicit OpenDescriptor(int descriptor) : _descriptor(descriptor) {}
    ~OpenDescriptor()
    {
        if (_descriptor >= 0) {
            ::close(_descriptor);
        }
    }
    OpenDescriptor(OpenDescriptor &&other) noexcept : _descriptor(std::exchange(other._descriptor, -1)) {}
    OpenDescriptor(const OpenDescriptor &) = delete;
    OpenDescriptor &operator=(const OpenDescriptor &) = delete;
    int get() const { return _descriptor; }

private:
    int _descriptor;
};

// The object `name` in the open folder `folder` (or the path `name` when `folder` is
// AT_FDCWD), opened once: no final link followed (ELOOP), no pipe waited on, no terminal
// taken, and examined by the descriptor. `step` names the open for the test points.
OpenDescriptor openOnce(int folder, const QString &name, int flags, const QString &step, struct stat &status)
{
    stopPoint(QStringLiteral("stage.open.") + step);
    OpenDescriptor opened(::openat(folder, QFile::encodeName(name).constData(),
                                   flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (opened.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR || errno == ENXIO) {
            refuse("stageUnsafe"); // a link, or a socket
        }
        refuse("stageUnreadable");
    }
    if (::fstat(opened.get(), &status) != 0) {
        refuse("stageUnreadable");
    }
    return opened;
}

void requireOwner(const struct stat &status, const StageIntakeRules &rules)
{
    if (rules.owner && status.st_uid != *rules.owner) {
        refuse("stageNotOwned");
    }
}

// A folder of the requester's; `private`: one that nobody else may write either (the
// staging folder, which keeps everyone else out of the stages in it).
void requireFolder(const struct stat &status, const StageIntakeRules &rules, bool isPrivate)
{
    if (!S_ISDIR(status.st_mode)) {
        refuse("stageUnsafe");
    }
    requireOwner(status, rules);
    if (isPrivate && rules.owner && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse("stageNotOwned");
    }
}

// Copies the regular file `name` of the open stage folder to `to` (a new file), at most
// `maximumBytes`, and gives the copy's length and digest.
updroverkit::MacInstallRequestFileIdentity copyOnce(int folder, const QString &name, const QString &step,
                                                    const QString &to, qint64 maximumBytes,
                                                    const StageIntakeRules &rules)
{
    struct stat status {};
    const OpenDescriptor source = openOnce(folder, name, O_RDONLY, step, status);
    if (!S_ISREG(status.st_mode)) {
        refuse("stageUnsafe");
    }
    requireOwner(status, rules);
    if (status.st_size > maximumBytes) {
        refuse("stageUnsafe");
    }
    const OpenDescriptor target(
        ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target.get() < 0) {
        throw JournalError("Cannot write in the helper's own folder.");
    }
    updrover::shared::Sha256 hash;
    updroverkit::MacInstallRequestFileIdentity identity;
    QByteArray buffer(chunkBytes, Qt::Uninitialized);
    while (true) {
        // A file that grows while it is read is cut off past its bound, and a slow file
        // system at the deadline.
        if (rules.deadline.hasExpired()) {
            refuse("stageReadTimedOut");
        }
        const ssize_t got = ::read(source.get(), buffer.data(), size_t(buffer.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            refuse("stageUnreadable");
        }
        if (got == 0) {
            break;
        }
        if (identity.length + got > maximumBytes) {
            refuse("stageUnsafe");
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(target.get(), buffer.constData() + written, size_t(got - written));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                throw JournalError("Cannot write in the helper's own folder.");
            }
            written += put;
        }
        hash.addData(QByteArrayView(buffer.constData(), got));
        identity.length += got;
    }
    identity.sha256 = hash.hexResult();
    return identity;
}

} // namespace

TakenStage takeStage(const QString &stageRoot, const QString &destination, const QString &packageID,
                     const updroverkit::TrustedReleasePublicKeys &trustedReleasePublicKeys,
                     const StageIntakeRules &rules)
{
    const QString stagingFolder = QFileInfo(stageRoot).path();
    const QString stageName = QFileInfo(stageRoot).fileName();
    const QStringView prefix = updroverkit::updaterOwnedStagePrefix;
    if (!QDir::isAbsolutePath(stageRoot) || !stageName.startsWith(prefix)
        || !updrover::shared::isUuidV4Text(QStringView(stageName).mid(prefix.size()))) {
        refuse("stageUnsafe");
    }
    if (rules.owner && !updrover::shared::isPrivateStagingRootName(QFileInfo(stagingFolder).fileName(), *rules.owner)) {
        refuse("stageNotOwned");
    }
    // The folders are held open from here on: a name swapped above them later changes
    // nothing that is read.
    struct stat status {};
    const OpenDescriptor staging = openOnce(AT_FDCWD, stagingFolder, O_RDONLY | O_DIRECTORY, QStringLiteral("stages"), status);
    requireFolder(status, rules, true);
    const OpenDescriptor stage = openOnce(staging.get(), stageName, O_RDONLY | O_DIRECTORY, QStringLiteral("stage"), status);
    requireFolder(status, rules, false);

    TakenStage taken;
    taken.root = destination + u'/' + stageName;
    if (::mkdir(QFile::encodeName(taken.root).constData(), 0700) != 0) {
        throw JournalError("Cannot make the stage's copy in the helper's own folder.");
    }
    const QString manifestName = updroverkit::macReleaseManifestFileName.toString();
    copyOnce(stage.get(), manifestName, QStringLiteral("manifest"), taken.root + u'/' + manifestName,
             updroverkit::macReleaseManifestMaximumBytes, rules);
    taken.manifest = updroverkit::readSignedMacReleaseManifest(taken.root, packageID, trustedReleasePublicKeys);

    const QString markerName = updroverkit::stageProvenanceFileName.toString();
    copyOnce(stage.get(), markerName, QStringLiteral("marker"), taken.root + u'/' + markerName, maximumMarkerBytes,
             rules);

    if (taken.manifest.artifactKind == u"zip") {
        const QString artifactName = *updroverkit::macStagedArtifactFileName(taken.manifest.artifactKind);
        taken.artifactPath = taken.root + u'/' + artifactName;
        const updroverkit::MacInstallRequestFileIdentity copied =
            copyOnce(stage.get(), artifactName, QStringLiteral("artifact"), taken.artifactPath,
                     taken.manifest.artifactLength, rules);
        if (copied.length != taken.manifest.artifactLength || copied.sha256 != taken.manifest.artifactSHA256) {
            refuse("artifactChanged");
        }
    }
    return taken;
}

} // namespace qv::installhelper

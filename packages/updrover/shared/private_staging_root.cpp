#include "private_staging_root.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::updrover::shared {

namespace {

QString systemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// In the user's own cache folder, and in a temporary folder shared with other users.
const QString stagingRootName = QStringLiteral("updrover-stages");
QString userStagingRootName(uid_t user) { return stagingRootName + QStringLiteral("-%1").arg(user); }

bool isOwnedRealDirectory(const QString &path, uid_t user)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode)
           && status.st_uid == user;
}

} // namespace

PrivateStagingRootError::PrivateStagingRootError(QString path, QString reason, int systemError)
    : Error(QStringLiteral("Staging root %1 is not private: %2").arg(path, reason).toStdString()),
      _path(std::move(path)),
      _reason(std::move(reason)),
      _systemError(systemError)
{
}

QString privateStagingRootPath(const QString &userDirectory, const QString &temporaryDirectory, uid_t user)
{
    if (!userDirectory.isEmpty() && QDir::isAbsolutePath(userDirectory) && isOwnedRealDirectory(userDirectory, user)) {
        return QDir::cleanPath(userDirectory) + u'/' + stagingRootName;
    }
    return QDir::cleanPath(temporaryDirectory) + u'/' + userStagingRootName(user);
}

bool isPrivateStagingRootName(QStringView name, uid_t user)
{
    return name == stagingRootName || name == userStagingRootName(user);
}

QString ensurePrivateStagingRoot(const QString &path, uid_t user)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        throw PrivateStagingRootError(path, systemText(error), error);
    }
    // Examined and tightened through one descriptor opened without following a link, so
    // nothing can be swapped in between the check and the change.
    const int descriptor = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        const int error = errno;
        throw PrivateStagingRootError(path, error == ELOOP || error == ENOTDIR ? QStringLiteral("not a real directory")
                                                                              : systemText(error));
    }
    struct stat status {};
    const bool examined = ::fstat(descriptor, &status) == 0;
    const int examineError = errno;
    const bool owned = examined && status.st_uid == user;
    const bool tightened = owned && ((status.st_mode & 07777) == 0700 || ::fchmod(descriptor, 0700) == 0);
    const int tightenError = errno;
    ::close(descriptor);
    if (!examined) {
        throw PrivateStagingRootError(path, systemText(examineError));
    }
    if (!owned) {
        throw PrivateStagingRootError(path, QStringLiteral("owned by another user"));
    }
    if (!tightened) {
        throw PrivateStagingRootError(path, systemText(tightenError), tightenError);
    }
    return path;
}

QString ensureDefaultPrivateStagingRoot()
{
    const uid_t user = ::getuid();
    QString cache = QString::fromLocal8Bit(qgetenv("XDG_CACHE_HOME"));
    if (cache.isEmpty() || !QDir::isAbsolutePath(cache)) {
        cache = QDir::homePath() + QStringLiteral("/.cache");
    }
    // Made like a private folder of ours, when the user has none yet.
    if (!QFileInfo::exists(cache)) {
        QDir().mkpath(cache);
        QFile::setPermissions(cache, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return ensurePrivateStagingRoot(privateStagingRootPath(cache, QDir::tempPath(), user), user);
}

} // namespace qv::updrover::shared

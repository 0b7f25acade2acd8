#include "packages/updrover/shared/install_location.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace qv::updrover::shared {

QString installFolderOfExecutable(const QString &executablePath)
{
    const QString executable = QDir::cleanPath(QDir::isAbsolutePath(executablePath)
                                                   ? executablePath
                                                   : QDir::current().absoluteFilePath(executablePath));
    const QFileInfo macOS(QFileInfo(executable).path());
    const QFileInfo contents(macOS.path());
    const QFileInfo bundle(contents.path());
    const bool inBundle = macOS.fileName() == u"MacOS" && contents.fileName() == u"Contents"
                          && bundle.fileName().endsWith(QStringLiteral(".app")) && bundle.fileName().size() > 4;
    return inBundle ? bundle.path() : macOS.path();
}

bool installFolderWritable(const QString &folder)
{
    // access() also answers for the superuser: an immutable or read-only folder refuses
    // writes to everyone.
    return ::access(QFile::encodeName(folder).constData(), W_OK) == 0;
}

InstallRoute installRouteOfFolder(const QString &folder)
{
    return installFolderWritable(folder) ? InstallRoute::user : InstallRoute::none;
}

} // namespace qv::updrover::shared

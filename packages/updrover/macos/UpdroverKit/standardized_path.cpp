#include "packages/updrover/macos/UpdroverKit/standardized_path.h"

#include <QDir>

namespace qv::updroverkit {

QString standardizedPath(const QString &path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); }

QString standardizedPath(const QUrl &fileURL) { return standardizedPath(fileURL.toLocalFile()); }

QString standardizedParent(const QString &standardizedPath)
{
    const qsizetype slash = standardizedPath.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : standardizedPath.left(slash);
}

} // namespace qv::updroverkit

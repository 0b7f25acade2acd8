#pragma once

#include <QString>
#include <QUrl>

namespace qv::updroverkit {

// The absolute path with "." and ".." applied textually and no trailing "/"; links stay.
// A relative path is taken from the current folder.
QString standardizedPath(const QString &path);
QString standardizedPath(const QUrl &fileURL);

// The folder that holds a standardized path; "/" for "/" and its direct entries.
QString standardizedParent(const QString &standardizedPath);

} // namespace qv::updroverkit

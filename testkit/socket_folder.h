#pragma once

#include <QDir>
#include <QFile>
#include <QString>

#include <sys/un.h>

namespace qv::test {

// The template (for QTemporaryDir) of a private folder for a test's own servers that
// listen on Unix sockets by path: PulseAudio, Wayland compositors, their buses. They take
// no path longer than a socket address holds (108 bytes), so a long $TMPDIR must not be
// where their sockets go: the folder is in $TMPDIR while `room` more bytes (the folder's
// own name, the sockets' names below it) still fit an address, else in /tmp.
inline QString socketFolderTemplate(const QString &name, qsizetype room = 48)
{
    const QString inTemp = QDir::temp().filePath(name + QStringLiteral("-XXXXXX"));
    if (QFile::encodeName(inTemp).size() + room < qsizetype(sizeof(sockaddr_un::sun_path))) {
        return inTemp;
    }
    return QStringLiteral("/tmp/") + name + QStringLiteral("-XXXXXX");
}

} // namespace qv::test

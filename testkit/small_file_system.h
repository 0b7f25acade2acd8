#pragma once

// A small memory-backed file system mounted over a folder for as long as the object lives:
// a disk that fills after a few bytes, or one that is read-only, as the user's would be.

#include "testkit/machine_tool.h"

#include <QString>

#include <unistd.h>

namespace qv::test {

class SmallFileSystem {
public:
    // `options` as mount takes them: "size=64k" for a disk that fills, "ro" for one that
    // cannot be written. Only the superuser can mount; `held()` says whether it is there.
    SmallFileSystem(QString folder, const QString &options) : _folder(std::move(folder))
    {
        if (::geteuid() == 0) {
            _held = runMachineTool(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                                  QStringLiteral("-o"), options + QStringLiteral(",mode=0700"),
                                                                  QStringLiteral("tmpfs"), _folder})
                    == 0;
        }
    }
    ~SmallFileSystem()
    {
        if (_held) {
            runMachineTool(QStringLiteral("umount"), {_folder});
        }
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool held() const { return _held; }

private:
    QString _folder;
    bool _held = false;
};

} // namespace qv::test

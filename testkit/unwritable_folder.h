#pragma once

// A folder this user cannot write, for as long as the object lives.

#include "testkit/machine_tool.h"

#include <QFile>
#include <QString>

#include <unistd.h>

namespace qv::test {

// Permissions bind no superuser; the immutable attribute binds everyone, where the file
// system has it, and elsewhere the folder mounted read-only over itself does.
// `held()` says whether the folder could be made unwritable at all.
class UnwritableFolder {
public:
    explicit UnwritableFolder(QString folder) : _folder(std::move(folder))
    {
        if (::geteuid() == 0) {
            _held = immutable(true);
            if (!_held) {
                _held = _mounted = readOnlyOverItself();
            }
        } else {
            _held = QFile::setPermissions(_folder, QFile::ReadOwner | QFile::ExeOwner);
        }
    }
    ~UnwritableFolder() { release(); }
    UnwritableFolder(const UnwritableFolder &) = delete;
    UnwritableFolder &operator=(const UnwritableFolder &) = delete;

    bool held() const { return _held; }

    // Writable again (also at destruction).
    void release()
    {
        if (!_held) {
            return;
        }
        _held = false;
        if (_mounted) {
            runMachineTool(QStringLiteral("umount"), {_folder});
        } else if (::geteuid() == 0) {
            immutable(false);
        } else {
            QFile::setPermissions(_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }

private:
    bool immutable(bool on) const
    {
        return runMachineTool(QStringLiteral("chattr"),
                                 {on ? QStringLiteral("+i") : QStringLiteral("-i"), _folder})
               == 0;
    }

    bool readOnlyOverItself() const
    {
        if (runMachineTool(QStringLiteral("mount"), {QStringLiteral("--bind"), _folder, _folder}) != 0) {
            return false;
        }
        if (runMachineTool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), _folder})
            != 0) {
            runMachineTool(QStringLiteral("umount"), {_folder});
            return false;
        }
        return true;
    }

    QString _folder;
    bool _held = false;
    bool _mounted = false;
};

} // namespace qv::test

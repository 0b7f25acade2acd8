#pragma once

// A home of the test program's own. What a test composes writes where the product writes
// for a user: a quorvane started by a test keeps its crash reports and analytics id in
// the user's data folder, the update feature its stages in the user's cache, devcloud its
// release key in the user's data folder. Pointed at a temporary folder, for the program
// and whatever it starts, none of it lands in the home of whoever runs the tests, and
// nothing another run (another checkout's suite beside this one) left there is read.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdlib>

namespace qv::test {

class PrivateHome {
public:
    // The folder carries the program's name.
    PrivateHome()
        : _dir(QDir::tempPath() + u'/' + QString::fromLocal8Bit(program_invocation_short_name)
               + QStringLiteral("-home-XXXXXX"))
    {
        if (!_dir.isValid()) {
            return;
        }
        const auto point = [this](const char *variable, const QString &below) {
            const QString path = below.isEmpty() ? _dir.path() : _dir.filePath(below);
            QDir().mkpath(path);
            ::setenv(variable, QFile::encodeName(path).constData(), 1);
        };
        point("HOME", {});
        point("XDG_CONFIG_HOME", QStringLiteral(".config"));
        point("XDG_DATA_HOME", QStringLiteral(".local/share"));
        point("XDG_CACHE_HOME", QStringLiteral(".cache"));
        point("XDG_STATE_HOME", QStringLiteral(".local/state"));
    }
    PrivateHome(const PrivateHome &) = delete;
    PrivateHome &operator=(const PrivateHome &) = delete;

    // False when no temporary folder could be made: the variables are then untouched.
    bool valid() const { return _dir.isValid(); }
    QString path() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
};

} // namespace qv::test

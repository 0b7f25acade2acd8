#pragma once

#include "runtime/core/error.h"

#include <QString>
#include <QStringView>

#include <sys/types.h>

namespace qv::updrover::shared {

// A staging root that cannot be made private to this user.
class PrivateStagingRootError : public Error {
public:
    // `systemError`: the errno that stopped the folder's creation or examination, 0 when
    // the folder is there but not acceptable (not a real directory, another user's).
    PrivateStagingRootError(QString path, QString reason, int systemError = 0);

    const QString &path() const { return _path; }
    const QString &reason() const { return _reason; }
    int systemError() const { return _systemError; }

private:
    QString _path;
    QString _reason;
    int _systemError = 0;
};

// Where a user's stages are made. A shared temporary folder would let other users read
// staged bundles and plant directories under names the sweep inspects, so stages live in
// a folder only this user can enter: "updrover-stages" in `userDirectory` when it is
// usable (absolute, a real directory owned by the user), else "updrover-stages-{uid}" in
// the temporary directory.
QString privateStagingRootPath(const QString &userDirectory, const QString &temporaryDirectory, uid_t user);

// Whether a folder's name is one that privateStagingRootPath gives `user`.
bool isPrivateStagingRootName(QStringView name, uid_t user);

// Creates the folder with mode 0700, or accepts an existing one that is a real directory
// (not a link) owned by `user`, tightening its mode to 0700. Anything else there, such as
// another user's folder planted under the name, is PrivateStagingRootError; it is never
// taken over. Gives the path.
QString ensurePrivateStagingRoot(const QString &path, uid_t user);

// Both steps for this process, with the user's cache folder ($XDG_CACHE_HOME, else
// ~/.cache, made when missing) as the user directory, the system temporary directory and
// getuid(). A stage can be as large as the application, so it lives on disk: never in
// the runtime folder, which is a small memory-backed file system on most systems.
QString ensureDefaultPrivateStagingRoot();

} // namespace qv::updrover::shared

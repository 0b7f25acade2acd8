#include "work_folder_claim.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qv::updrover::shared {

namespace {

// The folders this process holds, by their cleaned path, with the descriptor whose
// lock holds each. Process-wide like the locks themselves.
struct Claims {
    std::mutex mutex;
    QHash<QString, int> descriptors;
};

Claims &claims()
{
    static Claims table;
    return table;
}

int openFolder(const QString &folder)
{
    return ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

bool claimWorkFolder(const QString &folder)
{
    const QString key = QDir::cleanPath(folder);
    Claims &table = claims();
    const std::lock_guard guard(table.mutex);
    if (table.descriptors.contains(key)) {
        return true;
    }
    const int descriptor = openFolder(key);
    if (descriptor < 0) {
        return false;
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        return false;
    }
    table.descriptors.insert(key, descriptor);
    return true;
}

void releaseWorkFolder(const QString &folder)
{
    Claims &table = claims();
    const std::lock_guard guard(table.mutex);
    const auto found = table.descriptors.find(QDir::cleanPath(folder));
    if (found == table.descriptors.end()) {
        return;
    }
    ::close(found.value());
    table.descriptors.erase(found);
}

bool workFolderHeld(const QString &folder)
{
    const QString key = QDir::cleanPath(folder);
    {
        Claims &table = claims();
        const std::lock_guard guard(table.mutex);
        if (table.descriptors.contains(key)) {
            return true;
        }
    }
    const int descriptor = openFolder(key);
    if (descriptor < 0) {
        return false;
    }
    // A lock taken and dropped at once: only a holder elsewhere refuses it.
    const bool free = ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    ::close(descriptor);
    return !free;
}

} // namespace qv::updrover::shared

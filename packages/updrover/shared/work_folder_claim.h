#pragma once

#include <QString>

namespace qv::updrover::shared {

// Update work on disk (a stage, an unpacking folder and the partial download inside a
// stage) belongs to the process that made it for as long as that process lives: it holds
// a lock on the folder, which the system drops when the process ends, however it ends. A
// folder no live process holds is abandoned work that any later start may remove.

// Takes the folder for this process until `releaseWorkFolder` (or the process's end).
// False when the folder cannot be opened or another process holds it.
bool claimWorkFolder(const QString &folder);
// Gives the folder up (before it is removed); nothing when this process does not hold it.
void releaseWorkFolder(const QString &folder);
// True when a live process, this one included, holds the folder.
bool workFolderHeld(const QString &folder);

// Holds a folder for one scope.
class ScopedWorkFolderClaim {
public:
    explicit ScopedWorkFolderClaim(QString folder) : _folder(std::move(folder)) { claimWorkFolder(_folder); }
    ~ScopedWorkFolderClaim() { releaseWorkFolder(_folder); }
    ScopedWorkFolderClaim(const ScopedWorkFolderClaim &) = delete;
    ScopedWorkFolderClaim &operator=(const ScopedWorkFolderClaim &) = delete;

private:
    QString _folder;
};

} // namespace qv::updrover::shared

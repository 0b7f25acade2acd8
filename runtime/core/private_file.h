#pragma once

#include "runtime/core/error.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace qv {

class PrivateFileError : public Error {
public:
    using Error::Error;
};

// Creates `path` and every missing folder above it with owner-only access (0700);
// an existing folder at `path` is narrowed to 0700. Folders above that existed
// before are left as they are. PrivateFileError when it cannot.
void makePrivateDirectory(const QString &path);

// The steps of writePrivateFile, for tests that stop a writer between them.
enum class PrivateWriteStep { TemporaryCreated, Written, Synced, Replaced };

// Writes `data` as the whole content of `path`, readable by the owner only (0600)
// from the moment the file exists: into a new temporary file beside it, synced,
// then renamed over `path` in one step, and the folder synced, so `path` holds the
// whole old or the whole new content at every instant. Its folder is made with
// makePrivateDirectory. Temporaries a killed writer left beside `path` are removed.
// PrivateFileError when it cannot (the old content is kept then).
void writePrivateFile(const QString &path, const QByteArray &data,
                      const std::function<void(PrivateWriteStep)> &afterStep = {});

} // namespace qv

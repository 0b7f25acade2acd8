#pragma once

#include "runtime/instance/runtime.h"

#include <QLibrary>
#include <QString>

namespace qv {

// libApp.so, loaded at start; its entry is handed to the runtime.
class AppLibrary {
public:
    // Loads the library at `path` and resolves its entry; on failure `errorString` says why.
    bool load(const QString &path);
    AppEntry entry() const { return _entry; }
    QString errorString() const { return _error; }

    // libApp.so beside the executable.
    static QString defaultPath();

private:
    QLibrary _library;
    AppEntry _entry = nullptr;
    QString _error;
};

} // namespace qv

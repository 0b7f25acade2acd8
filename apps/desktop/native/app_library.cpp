#include "app_library.h"

#include "apps/desktop/main.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace qv {

bool AppLibrary::load(const QString &path)
{
    if (!QFileInfo::exists(path)) {
        _error = QStringLiteral("The app library %1 does not exist.").arg(path);
        return false;
    }
    _library.setFileName(path);
    if (!_library.load()) {
        _error = QStringLiteral("The app library %1 cannot be loaded: %2").arg(path, _library.errorString());
        return false;
    }
    _entry = reinterpret_cast<AppEntry>(_library.resolve(kAppEntrySymbol));
    if (!_entry) {
        _error = QStringLiteral("The app library %1 has no entry %2.").arg(path, QLatin1String(kAppEntrySymbol));
        return false;
    }
    return true;
}

QString AppLibrary::defaultPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libApp.so"));
}

} // namespace qv

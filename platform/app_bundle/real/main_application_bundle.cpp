#include "platform/app_bundle/application_bundle.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <climits>

namespace qv::platform {

std::optional<ApplicationBundle> ApplicationBundle::main()
{
    QByteArray buffer(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), size_t(buffer.size()));
    if (length <= 0 || length >= buffer.size()) {
        return std::nullopt;
    }
    const QString executable = QFile::decodeName(buffer.left(length));
    if (auto bundle = enclosing(executable)) {
        return bundle;
    }
    return ApplicationBundle(QFileInfo(executable).path());
}

} // namespace qv::platform

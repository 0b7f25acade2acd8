#include "runtime_file_error.h"

namespace qv::updroverkit {

RuntimeFileError::RuntimeFileError(QString path, QString reason)
    : Error(QStringLiteral("%1: %2").arg(path, reason).toStdString()), _path(std::move(path)), _reason(std::move(reason))
{
}

} // namespace qv::updroverkit

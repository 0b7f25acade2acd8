#pragma once

#include "runtime/core/error.h"

#include <QString>

namespace qv::updroverkit {

// A failure of the file system itself (an object's attributes, opening or reading it).
// The kit's operations pass it on unchanged; it is never mapped to an outcome.
class RuntimeFileError : public Error {
public:
    RuntimeFileError(QString path, QString reason);

    const QString &path() const { return _path; }
    const QString &reason() const { return _reason; }

private:
    QString _path;
    QString _reason;
};

} // namespace qv::updroverkit

#pragma once

#include <QString>
#include <QUuid>

namespace qv {

// A random (version 4) UUID in lower-case hexadecimal with hyphens.
inline QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace qv

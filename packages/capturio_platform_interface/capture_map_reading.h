#pragma once

#include "packages/capturio_platform_interface/capture_errors.h"

#include <QCborMap>
#include <QCborValue>
#include <QString>

#include <limits>
#include <optional>

namespace qv::capture_map {

// Absent keys and null read as "no value"; any other value of the wrong type fails.

inline QCborValue valueAt(const QCborMap &map, QLatin1StringView key) { return map.value(key); }

inline bool isMissing(const QCborValue &value) { return value.isUndefined() || value.isNull(); }

[[noreturn]] inline void wrongType(QLatin1StringView key, const char *expected)
{
    throw CaptureMapError(QStringLiteral("The value under \"%1\" is not %2.").arg(key, QLatin1StringView(expected)).toStdString());
}

inline std::optional<QString> optionalText(const QCborMap &map, QLatin1StringView key)
{
    const QCborValue value = valueAt(map, key);
    if (isMissing(value)) {
        return std::nullopt;
    }
    if (!value.isString()) {
        wrongType(key, "a text");
    }
    return value.toString();
}

inline int integerIn(const QCborValue &value, QLatin1StringView key)
{
    if (!value.isInteger()) {
        wrongType(key, "an integer");
    }
    const qint64 number = value.toInteger();
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        wrongType(key, "an integer in range");
    }
    return int(number);
}

inline std::optional<int> optionalInteger(const QCborMap &map, QLatin1StringView key)
{
    const QCborValue value = valueAt(map, key);
    if (isMissing(value)) {
        return std::nullopt;
    }
    return integerIn(value, key);
}

inline std::optional<bool> optionalBool(const QCborMap &map, QLatin1StringView key)
{
    const QCborValue value = valueAt(map, key);
    if (isMissing(value)) {
        return std::nullopt;
    }
    if (!value.isBool()) {
        wrongType(key, "a boolean");
    }
    return value.toBool();
}

} // namespace qv::capture_map

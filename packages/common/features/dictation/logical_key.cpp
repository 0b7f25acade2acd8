#include "logical_key.h"

#include <QChar>
#include <QHash>

namespace qv {

namespace {

// Ids below this lie in the toolkit's Unicode plane: they are the characters themselves.
constexpr qint64 kUnicodeLimit = 0x110000;

} // namespace

LogicalKey LogicalKey::forCharacter(char32_t character)
{
    return LogicalKey(qint64(QChar::toLower(character)));
}

QString LogicalKey::keyLabel() const
{
    switch (_id) {
    case control().id():
        return QStringLiteral("Control");
    case shift().id():
        return QStringLiteral("Shift");
    case alt().id():
        return QStringLiteral("Alt");
    case meta().id():
        return QStringLiteral("Meta");
    case fn().id():
        return QStringLiteral("Fn");
    case controlLeft().id():
        return QStringLiteral("Control Left");
    case controlRight().id():
        return QStringLiteral("Control Right");
    case shiftLeft().id():
        return QStringLiteral("Shift Left");
    case shiftRight().id():
        return QStringLiteral("Shift Right");
    case altLeft().id():
        return QStringLiteral("Alt Left");
    case altRight().id():
        return QStringLiteral("Alt Right");
    case metaLeft().id():
        return QStringLiteral("Meta Left");
    case metaRight().id():
        return QStringLiteral("Meta Right");
    default:
        break;
    }
    if (_id >= 0 && _id < kUnicodeLimit && !QChar::isSurrogate(char32_t(_id))) {
        const char32_t character = char32_t(_id);
        return QString::fromUcs4(&character, 1).toUpper();
    }
    return {};
}

size_t qHash(LogicalKey key, size_t seed) noexcept
{
    return ::qHash(key.id(), seed);
}

} // namespace qv

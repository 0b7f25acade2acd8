#include "message_codec.h"

#include "channel_errors.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamReader>
#include <QCborStreamWriter>
#include <QSet>
#include <QVarLengthArray>

#include <algorithm>
#include <limits>

namespace qv {

namespace {

// Deeper nesting than any real message; it keeps a hostile message from exhausting the stack.
constexpr int maxNesting = 512;

[[noreturn]] void refuse(const char *why)
{
    throw MessageFormatError(QStringLiteral("Malformed channel message: %1.").arg(QLatin1String(why)).toStdString());
}

[[noreturn]] void refuseValue(const char *why)
{
    throw MessageFormatError(QStringLiteral("The value cannot be sent over a channel: %1.").arg(QLatin1String(why)).toStdString());
}

// A value that cannot be sent, or bytes that are not a message.
[[noreturn]] void refuseFor(bool fromBytes, const char *why)
{
    if (fromBytes) {
        refuse(why);
    }
    refuseValue(why);
}

[[noreturn]] void refuseReader(QCborStreamReader &reader)
{
    throw MessageFormatError(QStringLiteral("Malformed channel message: %1.").arg(reader.lastError().toString()).toStdString());
}

// Maps up to this size are checked for repeated keys pair by pair, without allocating.
constexpr qsizetype smallMap = 16;

bool hasRepeatedKey(const QCborMap &map)
{
    if (map.size() <= smallMap) {
        QVarLengthArray<QCborValue, smallMap> keys;
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            QCborValue key = it.key();
            if (std::find(keys.cbegin(), keys.cend(), key) != keys.cend()) {
                return true;
            }
            keys.append(std::move(key));
        }
        return false;
    }
    QSet<QString> keys;
    keys.reserve(map.size());
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QString key = it.key().toString();
        if (keys.contains(key)) {
            return true;
        }
        keys.insert(key);
    }
    return false;
}

// Checks that `value` holds only the codec's types, with distinct string keys in every
// map; throws MessageFormatError otherwise. Returns whether an undefined was met.
template <typename Value>
bool checkValue(const Value &value, int depth, bool fromBytes)
{
    if (depth > maxNesting) {
        refuseFor(fromBytes, "it is nested too deeply");
    }
    switch (value.type()) {
    case QCborValue::Null:
    case QCborValue::False:
    case QCborValue::True:
    case QCborValue::Integer:
    case QCborValue::Double:
    case QCborValue::String:
    case QCborValue::ByteArray:
        return false;
    case QCborValue::Undefined:
        return true;
    case QCborValue::Array: {
        bool undefinedSeen = false;
        const QCborArray array = value.toArray();
        for (auto it = array.cbegin(); it != array.cend(); ++it) {
            undefinedSeen |= checkValue(*it, depth + 1, fromBytes);
        }
        return undefinedSeen;
    }
    case QCborValue::Map: {
        bool undefinedSeen = false;
        const QCborMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (!it.key().isString()) {
                refuseFor(fromBytes, "a map key is not a string");
            }
            undefinedSeen |= checkValue(it.value(), depth + 1, fromBytes);
        }
        if (hasRepeatedKey(map)) {
            refuseFor(fromBytes, "a map key occurs twice");
        }
        return undefinedSeen;
    }
    default:
        refuseFor(fromBytes, "its type is not one of the codec's");
    }
}

// Checks one item of the raw bytes and moves past it. The raw item is what counts for
// integers: QCborValue turns those beyond 64 bits into doubles, or wraps them.
void checkItem(QCborStreamReader &reader, int depth)
{
    if (depth > maxNesting) {
        refuse("it is nested too deeply");
    }
    switch (reader.type()) {
    case QCborStreamReader::UnsignedInteger:
        if (reader.toUnsignedInteger() > quint64(std::numeric_limits<qint64>::max())) {
            refuse("an integer does not fit in 64 bits");
        }
        reader.next();
        break;
    case QCborStreamReader::NegativeInteger: {
        // The reader hands out the magnitude; it wraps to 0 for -2^64.
        const quint64 magnitude = quint64(reader.toNegativeInteger());
        if (magnitude == 0 || magnitude > quint64(1) << 63) {
            refuse("an integer does not fit in 64 bits");
        }
        reader.next();
        break;
    }
    case QCborStreamReader::ByteArray:
    case QCborStreamReader::String:
    case QCborStreamReader::Float16:
    case QCborStreamReader::Float:
    case QCborStreamReader::Double:
        reader.next();
        break;
    case QCborStreamReader::Array:
    case QCborStreamReader::Map: {
        const bool map = reader.isMap();
        if (!reader.enterContainer()) {
            refuseReader(reader);
        }
        while (reader.lastError() == QCborError::NoError && reader.hasNext()) {
            if (map) {
                if (!reader.isString()) {
                    refuse("a map key is not a string");
                }
                reader.next();
                if (!reader.hasNext()) {
                    refuseReader(reader);
                }
            }
            checkItem(reader, depth + 1);
        }
        if (reader.lastError() != QCborError::NoError || !reader.leaveContainer()) {
            refuseReader(reader);
        }
        break;
    }
    case QCborStreamReader::SimpleType:
        switch (reader.toSimpleType()) {
        case QCborSimpleType::False:
        case QCborSimpleType::True:
        case QCborSimpleType::Null:
        case QCborSimpleType::Undefined:
            break;
        default:
            refuse("unsupported value type");
        }
        reader.next();
        break;
    case QCborStreamReader::Invalid:
        refuseReader(reader);
    default: // tags (big numbers, dates, ...) are not plain values
        refuse("unsupported value type");
    }
    if (reader.lastError() != QCborError::NoError) {
        refuseReader(reader);
    }
}

// The same value with every undefined replaced by null.
QCborValue withoutUndefined(const QCborValue &value)
{
    if (value.isUndefined()) {
        return QCborValue(nullptr);
    }
    if (value.isArray()) {
        QCborArray array;
        for (const QCborValue &item : value.toArray()) {
            array.append(withoutUndefined(item));
        }
        return array;
    }
    if (value.isMap()) {
        QCborMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            const QCborValue item = it.value();
            if (item.isUndefined() || item.isArray() || item.isMap()) {
                it.value() = withoutUndefined(item);
            }
        }
        return map;
    }
    return value;
}

} // namespace

QByteArray encodeMessage(const QCborValue &value)
{
    // An absent value travels as null, at every depth.
    return checkValue(value, 0, false) ? withoutUndefined(value).toCbor() : value.toCbor();
}

QCborValue decodeMessage(const QByteArray &bytes)
{
    // An integer beyond 64 bits needs an 8-byte head (0x1b, 0x3b). Without such a byte the
    // message holds none, and reading the raw items first can be skipped.
    if (bytes.contains('\x1b') || bytes.contains('\x3b')) {
        QCborStreamReader check(bytes);
        checkItem(check, 0);
    }
    QCborStreamReader reader(bytes);
    QCborValue value = QCborValue::fromCbor(reader);
    if (reader.lastError() != QCborError::NoError) {
        refuseReader(reader);
    }
    if (reader.currentOffset() != bytes.size()) {
        refuse("trailing bytes");
    }
    return checkValue(value, 0, true) ? withoutUndefined(value) : value;
}

QByteArray encodeMethodCall(const MethodCall &call)
{
    return encodeMessage(QCborArray{call.method, call.arguments});
}

MethodCall decodeMethodCall(const QByteArray &bytes)
{
    const QCborValue value = decodeMessage(bytes);
    const QCborArray array = value.toArray();
    if (!value.isArray() || array.size() != 2 || !array.at(0).isString()) {
        throw MessageFormatError("Malformed method call.");
    }
    return {array.at(0).toString(), array.at(1)};
}

QByteArray encodeSuccessEnvelope(const QCborValue &result)
{
    return encodeMessage(QCborArray{result});
}

QByteArray encodeErrorEnvelope(const QString &code, const QString &message, const QCborValue &details)
{
    return encodeMessage(QCborArray{code, message, details});
}

QByteArray encodeNotImplementedEnvelope()
{
    return encodeMessage(QCborArray{});
}

QCborValue decodeEnvelope(const QByteArray &bytes, const QString &channel, const QString &method)
{
    const QCborValue value = decodeMessage(bytes);
    const QCborArray array = value.toArray();
    if (!value.isArray()) {
        throw MessageFormatError("Malformed reply envelope.");
    }
    switch (array.size()) {
    case 0:
        throw MethodNotImplemented(channel, method);
    case 1:
        return array.at(0);
    case 3:
        if (array.at(0).isString() && (array.at(1).isString() || array.at(1).isNull())) {
            throw PlatformException(array.at(0).toString(), array.at(1).toString(), array.at(2));
        }
        break;
    default:
        break;
    }
    throw MessageFormatError("Malformed reply envelope.");
}

} // namespace qv

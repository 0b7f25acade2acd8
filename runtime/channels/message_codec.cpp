#include "message_codec.h"

#include "channel_errors.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamReader>
#include <QCborStreamWriter>
#include <QSet>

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

[[noreturn]] void refuseReader(QCborStreamReader &reader)
{
    throw MessageFormatError(QStringLiteral("Malformed channel message: %1.").arg(reader.lastError().toString()).toStdString());
}

// Writes `value` in the codec's form: undefined becomes null at every depth, map keys
// are distinct strings, and nothing outside the plain value types passes.
void writeValue(QCborStreamWriter &writer, const QCborValue &value, int depth)
{
    if (depth > maxNesting) {
        refuseValue("it is nested too deeply");
    }
    switch (value.type()) {
    case QCborValue::Null:
    case QCborValue::Undefined: // an absent value travels as null
        writer.append(nullptr);
        return;
    case QCborValue::False:
    case QCborValue::True:
        writer.append(value.toBool());
        return;
    case QCborValue::Integer:
        writer.append(value.toInteger());
        return;
    case QCborValue::Double:
        writer.append(value.toDouble());
        return;
    case QCborValue::String:
        writer.append(value.toString());
        return;
    case QCborValue::ByteArray:
        writer.append(value.toByteArray());
        return;
    case QCborValue::Array: {
        const QCborArray array = value.toArray();
        writer.startArray(quint64(array.size()));
        for (const QCborValue &item : array) {
            writeValue(writer, item, depth + 1);
        }
        writer.endArray();
        return;
    }
    case QCborValue::Map: {
        const QCborMap map = value.toMap();
        QSet<QString> keys;
        keys.reserve(map.size());
        writer.startMap(quint64(map.size()));
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (!it.key().isString()) {
                refuseValue("a map key is not a string");
            }
            const QString key = it.key().toString();
            if (keys.contains(key)) {
                refuseValue("a map key occurs twice");
            }
            keys.insert(key);
            writer.append(key);
            writeValue(writer, it.value(), depth + 1);
        }
        writer.endMap();
        return;
    }
    default:
        refuseValue("its type is not one of the codec's");
    }
}

// Reads the whole string item (it may come in chunks) and moves past it.
QString readText(QCborStreamReader &reader)
{
    QString text;
    auto chunk = reader.readString();
    while (chunk.status == QCborStreamReader::Ok) {
        text += chunk.data;
        chunk = reader.readString();
    }
    if (chunk.status == QCborStreamReader::Error) {
        refuseReader(reader);
    }
    return text;
}

// Checks one item of the raw bytes and moves past it. The raw item is what counts:
// QCborValue folds integers beyond 64 bits into doubles or wraps them, and keeps
// duplicate keys. Returns whether an undefined was met.
bool checkItem(QCborStreamReader &reader, int depth)
{
    if (depth > maxNesting) {
        refuse("it is nested too deeply");
    }
    bool undefinedSeen = false;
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
        reader.next();
        break;
    case QCborStreamReader::Array:
        if (!reader.enterContainer()) {
            refuseReader(reader);
        }
        while (reader.lastError() == QCborError::NoError && reader.hasNext()) {
            undefinedSeen |= checkItem(reader, depth + 1);
        }
        if (reader.lastError() != QCborError::NoError || !reader.leaveContainer()) {
            refuseReader(reader);
        }
        break;
    case QCborStreamReader::Map: {
        if (!reader.enterContainer()) {
            refuseReader(reader);
        }
        QSet<QString> keys;
        while (reader.lastError() == QCborError::NoError && reader.hasNext()) {
            if (!reader.isString()) {
                refuse("a map key is not a string");
            }
            const QString key = readText(reader);
            if (keys.contains(key)) {
                refuse("a map key occurs twice");
            }
            keys.insert(key);
            if (!reader.hasNext()) {
                refuseReader(reader);
            }
            undefinedSeen |= checkItem(reader, depth + 1);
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
            break;
        case QCborSimpleType::Undefined:
            undefinedSeen = true;
            break;
        default:
            refuse("unsupported value type");
        }
        reader.next();
        break;
    case QCborStreamReader::Float16:
    case QCborStreamReader::Float:
    case QCborStreamReader::Double:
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
    return undefinedSeen;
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
    QByteArray bytes;
    QCborStreamWriter writer(&bytes);
    writeValue(writer, value, 0);
    return bytes;
}

QCborValue decodeMessage(const QByteArray &bytes)
{
    QCborStreamReader check(bytes);
    const bool undefinedSeen = checkItem(check, 0);
    if (check.currentOffset() != bytes.size()) {
        refuse("trailing bytes");
    }
    // The checked bytes hold nothing QCborValue would misread.
    QCborStreamReader reader(bytes);
    QCborValue value = QCborValue::fromCbor(reader);
    if (reader.lastError() != QCborError::NoError) {
        refuseReader(reader);
    }
    return undefinedSeen ? withoutUndefined(value) : value;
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

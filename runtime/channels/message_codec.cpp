#include "message_codec.h"

#include "channel_errors.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamReader>

namespace qv {

namespace {

bool isSupported(const QCborValue &value)
{
    switch (value.type()) {
    case QCborValue::Null:
    case QCborValue::Undefined: // an absent value travels as null
    case QCborValue::False:
    case QCborValue::True:
    case QCborValue::Integer:
    case QCborValue::Double:
    case QCborValue::String:
    case QCborValue::ByteArray:
        return true;
    case QCborValue::Array: {
        const QCborArray array = value.toArray();
        for (const QCborValue &item : array) {
            if (!isSupported(item)) {
                return false;
            }
        }
        return true;
    }
    case QCborValue::Map: {
        const QCborMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (!isSupported(it.key()) || !isSupported(it.value())) {
                return false;
            }
        }
        return true;
    }
    default:
        return false;
    }
}

} // namespace

QByteArray encodeMessage(const QCborValue &value)
{
    if (!isSupported(value)) {
        throw MessageFormatError("The value cannot be sent over a channel.");
    }
    return value.isUndefined() ? QCborValue(nullptr).toCbor() : value.toCbor();
}

QCborValue decodeMessage(const QByteArray &bytes)
{
    QCborStreamReader reader(bytes);
    QCborValue value = QCborValue::fromCbor(reader);
    if (reader.lastError() != QCborError::NoError) {
        throw MessageFormatError(QStringLiteral("Malformed channel message: %1.").arg(reader.lastError().toString()).toStdString());
    }
    if (reader.currentOffset() != bytes.size()) {
        throw MessageFormatError("Malformed channel message: trailing bytes.");
    }
    if (!isSupported(value)) {
        throw MessageFormatError("Malformed channel message: unsupported value type.");
    }
    return value;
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

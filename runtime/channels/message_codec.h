#pragma once

#include <QByteArray>
#include <QCborValue>
#include <QString>

namespace qv {

// The one codec of every channel: CBOR of null, bool, int64, double, string,
// bytes, arrays and maps with distinct string keys (maps keep insertion order;
// 3 and 3.0 stay apart). Undefined travels as null, at every depth.
// Throws MessageFormatError for a value outside these types.
QByteArray encodeMessage(const QCborValue &value);
// Throws MessageFormatError for bytes that are not exactly one such value: among
// them integers beyond 64 bits, non-string or repeated map keys, and tags.
QCborValue decodeMessage(const QByteArray &bytes);

struct MethodCall {
    QString method;
    QCborValue arguments;
};

// Method calls travel as [method, arguments]; replies as [] (not implemented),
// [result] (success) or [code, message, details] (error).
QByteArray encodeMethodCall(const MethodCall &call);
MethodCall decodeMethodCall(const QByteArray &bytes);

QByteArray encodeSuccessEnvelope(const QCborValue &result);
QByteArray encodeErrorEnvelope(const QString &code, const QString &message, const QCborValue &details);
QByteArray encodeNotImplementedEnvelope();

// Returns the result of a success envelope; throws PlatformException for an error
// envelope and MethodNotImplemented for the empty one.
QCborValue decodeEnvelope(const QByteArray &bytes, const QString &channel, const QString &method);

} // namespace qv

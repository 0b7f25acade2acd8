#pragma once

#include "platform/code_signing/code_signing.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The signature record that stands in for an embedded code signature on systems that
// have none. A bundle keeps it in "Contents/_CodeSignature/signature.json", a single
// executable beside itself as "<file>.signature". It is a JSON object:
//   "payload":   base64 of the signed JSON text (identifier, team, ad-hoc flag, the
//                executable's relative path and digest, the bound information property
//                list, an optional designated requirement);
//   "anchor":    the trust-root anchor that signed it (absent when ad hoc);
//   "signature": base64 Ed25519 signature of the anchor over the domain text followed
//                by the payload (absent when ad hoc).
namespace qv::platform::signature_record {

inline constexpr const char *domain = "quorvane code signature v1\n";

struct Payload {
    QString identifier;
    QString teamIdentifier;
    bool adhoc = false;
    // Relative to the bundle ("Contents/MacOS/<name>"); empty for a single executable.
    QString executable;
    QString executableSHA256;
    std::optional<QByteArray> infoPlist;
    std::optional<QString> designatedRequirement;
};

struct Record {
    QByteArray payloadBytes;
    Payload payload;
    QString anchor;
    QByteArray signature;
};

// Where the record of the code at `path` lives.
QString recordPath(const QString &path);

// The payload as its signed JSON text, and back. Reading is strict: none for anything
// that is not exactly a payload.
QByteArray payloadBytes(const Payload &payload);
std::optional<Payload> readPayload(const QByteArray &bytes);

// The record file's bytes, and back (strict; none for anything else).
QByteArray recordBytes(const Record &record);
std::optional<Record> readRecord(const QByteArray &bytes);

} // namespace qv::platform::signature_record

#pragma once

#include "runtime/core/error.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace qv::platform {

// The signing side of signature records, for the build that assembles a bundle and for
// tests: never part of what the product runs.

// A signing could not be written.
class CodeSignatureWriteError : public Error {
public:
    using Error::Error;
};

// An anchor's Ed25519 key pair (secret key in libsodium's 64-byte form). The secret
// stays with whoever signs; only the public key goes into a trust root.
struct CodeSigningAnchorKey {
    QString id;
    QByteArray publicKey;
    QByteArray secretKey;

    // A fresh key pair.
    static CodeSigningAnchorKey generate(const QString &id);
    // The trust-root document naming this anchor alone.
    QByteArray trustRootDocument() const;
};

// What a signature states besides the code's digest.
struct CodeSignatureContent {
    QString identifier;
    // Required when signed by an anchor; ignored (empty) for ad hoc.
    QString teamIdentifier;
    // A single executable's embedded information property list (a bundle binds its own
    // "Contents/Info.plist" instead).
    std::optional<QByteArray> embeddedInfoPlist;
    // Written into the signature when given; otherwise the requirement is derived.
    std::optional<QString> designatedRequirement;
};

class CodeSignatureWriter {
public:
    CodeSignatureWriter() = delete;

    // Signs a bundle's main executable (relative path, "Contents/MacOS/<name>") with its
    // current "Contents/Info.plist". Without an anchor the signature is ad hoc.
    static void signBundle(const QString &bundlePath, const QString &executableRelativePath,
                           const CodeSignatureContent &content, const std::optional<CodeSigningAnchorKey> &anchor);

    // Signs a single executable file.
    static void signFile(const QString &filePath, const CodeSignatureContent &content,
                         const std::optional<CodeSigningAnchorKey> &anchor);
};

} // namespace qv::platform

#pragma once

#include "platform/code_signing/code_requirement.h"
#include "runtime/core/error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>

namespace qv::platform {

// How a code check ended: 0 for success, a fixed negative number for each failure, so
// an error can carry it as a status code.
enum class CodeSigningStatus : std::int32_t {
    success = 0,
    // Nothing at the path, or what is there cannot be read.
    codeUnavailable = -1,
    // The code carries no signature.
    notSigned = -2,
    // The signature is malformed or was not made by an anchor of the trust root.
    signatureInvalid = -3,
    // The executable or the information property list differs from what was signed.
    codeModified = -4,
    // The requirement text does not compile.
    requirementInvalid = -5,
    // The code is validly signed but does not satisfy the requirement.
    requirementNotSatisfied = -6,
    // No such process, or it no longer runs the file its signature covers.
    processUnavailable = -7,
};

// What a signature says about its code.
struct CodeSigningInformation {
    QString identifier;
    // Empty for an ad-hoc signature.
    QString teamIdentifier;
    // Signed by no anchor: proves only that the code is unchanged.
    bool adhoc = false;
    // Digest text of the executable file the signature covers.
    QString executableSHA256;
    // The information property list the signature binds, as written: a bundle's
    // "Contents/Info.plist", or the one embedded in a single executable.
    std::optional<QByteArray> infoPlist;
    // The requirement the code designates for itself, in its one written form.
    QString designatedRequirement;

    friend bool operator==(const CodeSigningInformation &, const CodeSigningInformation &) = default;
};

// A value or the status that prevented it.
template <typename T>
struct CodeSigningResult {
    CodeSigningStatus status = CodeSigningStatus::success;
    std::optional<T> value;

    bool ok() const { return status == CodeSigningStatus::success && value.has_value(); }
    static CodeSigningResult failure(CodeSigningStatus status) { return {status, std::nullopt}; }
};

// A trust-root document that is not one.
class CodeSigningTrustRootError : public Error {
public:
    using Error::Error;
};

// The anchors whose signatures count as trusted: Ed25519 public keys by anchor name.
// They come from the deployment's configuration; none is built into the product.
class CodeSigningTrustRoot {
public:
    CodeSigningTrustRoot() = default;
    explicit CodeSigningTrustRoot(QMap<QString, QByteArray> anchors);

    // {"anchors": [{"id": "<name>", "publicKeyBase64": "<32 bytes>"}, ...]}: names not
    // empty and unique, keys strict base64 of 32 bytes, no other member anywhere.
    // CodeSigningTrustRootError otherwise.
    static CodeSigningTrustRoot fromDocument(QByteArrayView document);

    std::optional<QByteArray> anchorKey(const QString &id) const;
    bool isEmpty() const { return _anchors.isEmpty(); }

private:
    QMap<QString, QByteArray> _anchors;
};

// The operating system's code-signing services: is the code at a path, or the code a
// process runs, signed, unchanged and what a requirement asks for; and what its
// signature says. A path names an application bundle (a directory) or a single
// executable file. Implementations are usable from any thread.
class CodeSigning {
public:
    virtual ~CodeSigning() = default;

    // The signature holds under the trust root (or is ad hoc), nothing it covers has
    // changed, and the code satisfies `requirement` when one is given.
    virtual CodeSigningStatus checkStaticCode(const QString &path, const CodeRequirement *requirement = nullptr) const = 0;

    // What the signature at `path` says, read without checking it.
    virtual CodeSigningResult<CodeSigningInformation> signingInformation(const QString &path) const = 0;

    // The static code of a running process: its bundle when it runs a signed bundle's main
    // executable, else its executable file; processUnavailable when there is no such
    // process or the file at that path is no longer the one it runs.
    virtual CodeSigningResult<QString> guestCodePath(std::int32_t processIdentifier) const = 0;

    // guestCodePath, then checkStaticCode of what it names.
    CodeSigningStatus checkRunningCode(std::int32_t processIdentifier, const CodeRequirement *requirement = nullptr) const;
};

} // namespace qv::platform

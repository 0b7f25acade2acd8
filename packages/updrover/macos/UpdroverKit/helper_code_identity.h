#pragma once

#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>

namespace qv::platform {
class CodeSigning;
class ProcessInfo;
} // namespace qv::platform

namespace qv::updroverkit {

// The code-signing identity of a process or a file, as a check against a requirement
// established it.
struct HelperCodeIdentity {
    // The signing identifier.
    QString bundleIdentifier;
    QString teamIdentifier;
    // The requirement the code was checked against.
    QString designatedRequirement;
    // Digest text of the file; empty for a running process.
    QString sha256;
    bool satisfiesRequirement = false;

    friend bool operator==(const HelperCodeIdentity &a, const HelperCodeIdentity &b)
    {
        return helperTextEqual(a.bundleIdentifier, b.bundleIdentifier)
            && helperTextEqual(a.teamIdentifier, b.teamIdentifier)
            && helperTextEqual(a.designatedRequirement, b.designatedRequirement) && helperTextEqual(a.sha256, b.sha256)
            && a.satisfiesRequirement == b.satisfiesRequirement;
    }
};

// Why a code identity could not be established.
class HelperAuthenticationError : public Error {
public:
    enum class Code { securityFrameworkFailure, requestBindingMismatch, codeIdentityMismatch };

    // The code-signing services' status code (securityFrameworkFailure only).
    static HelperAuthenticationError securityFrameworkFailure(std::int32_t status);
    explicit HelperAuthenticationError(Code code);

    Code code() const { return _code; }
    std::int32_t status() const { return _status; }

    friend bool operator==(const HelperAuthenticationError &a, const HelperAuthenticationError &b)
    {
        return a._code == b._code && (a._code != Code::securityFrameworkFailure || a._status == b._status);
    }

private:
    HelperAuthenticationError(Code code, std::int32_t status);

    Code _code;
    std::int32_t _status = 0;
};

// Establishes who a peer process or a file on disk is, by its code signature.
class HelperCodeIdentityChecking {
public:
    virtual ~HelperCodeIdentityChecking() = default;

    // The process named by an audit token (see platform::ProcessAuditToken), checked
    // against `requirement`. HelperAuthenticationError.
    virtual HelperCodeIdentity runningCodeIdentity(const QByteArray &auditToken, const QString &requirement) const = 0;
    // The file at `file`, checked against `requirement`, with its digest.
    virtual HelperCodeIdentity staticCodeIdentity(const QUrl &file, const QString &requirement) const = 0;
};

// The checker over the system's code-signing services.
class SecurityFrameworkHelperCodeIdentityChecker final : public HelperCodeIdentityChecking {
public:
    SecurityFrameworkHelperCodeIdentityChecker(std::shared_ptr<const platform::CodeSigning> codeSigning,
                                               std::shared_ptr<const platform::ProcessInfo> processes);

    HelperCodeIdentity runningCodeIdentity(const QByteArray &auditToken, const QString &requirement) const override;
    HelperCodeIdentity staticCodeIdentity(const QUrl &file, const QString &requirement) const override;

private:
    std::shared_ptr<const platform::CodeSigning> _codeSigning;
    std::shared_ptr<const platform::ProcessInfo> _processes;
};

// The helper's authenticator: its policy, the helper executable of the application
// bundle, and the checker it establishes identities with.
class HelperAuthenticator {
public:
    HelperAuthenticator(HelperPolicy policy, const QUrl &applicationBundleURL,
                        std::shared_ptr<const HelperCodeIdentityChecking> identityChecker);

    const HelperPolicy &policy() const { return _policy; }
    // The bundle URL, standardized, with "Contents/Helpers/UpdroverInstallHelper".
    const QUrl &helperURL() const { return _helperURL; }
    const std::shared_ptr<const HelperCodeIdentityChecking> &identityChecker() const { return _identityChecker; }

private:
    HelperPolicy _policy;
    QUrl _helperURL;
    std::shared_ptr<const HelperCodeIdentityChecking> _identityChecker;
};

} // namespace qv::updroverkit

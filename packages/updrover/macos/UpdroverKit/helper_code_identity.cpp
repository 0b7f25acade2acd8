#include "helper_code_identity.h"

#include "packages/updrover/macos/UpdroverKit/mac_sealed_update_policy.h"
#include "packages/updrover/shared/digest.h"
#include "platform/code_signing/code_signing.h"
#include "platform/process_info/process_info.h"

#include <QDir>
#include <QFile>

namespace qv::updroverkit {

namespace {

using platform::CodeSigningStatus;

[[noreturn]] void securityFailure(CodeSigningStatus status)
{
    throw HelperAuthenticationError::securityFrameworkFailure(std::int32_t(status));
}

const char *codeName(HelperAuthenticationError::Code code)
{
    switch (code) {
    case HelperAuthenticationError::Code::securityFrameworkFailure: return "securityFrameworkFailure";
    case HelperAuthenticationError::Code::requestBindingMismatch: return "requestBindingMismatch";
    case HelperAuthenticationError::Code::codeIdentityMismatch: return "codeIdentityMismatch";
    }
    return "unknown";
}

platform::CodeRequirement compiled(const QString &requirement)
{
    const std::optional<platform::CodeRequirement> compiled = platform::CodeRequirement::tryCompile(requirement);
    if (!compiled) {
        securityFailure(CodeSigningStatus::requirementInvalid);
    }
    return *compiled;
}

// The identifier and team the signature names; an ad-hoc signature names no team.
HelperCodeIdentity identityFrom(const platform::CodeSigning &codeSigning, const QString &codePath,
                                const QString &requirement, const QString &sha256)
{
    const platform::CodeSigningResult<platform::CodeSigningInformation> information =
        codeSigning.signingInformation(codePath);
    if (!information.ok()) {
        securityFailure(information.status);
    }
    if (information.value->identifier.isEmpty() || information.value->teamIdentifier.isEmpty()) {
        securityFailure(CodeSigningStatus::success);
    }
    return {information.value->identifier, information.value->teamIdentifier, requirement, sha256, true};
}

} // namespace

HelperAuthenticationError HelperAuthenticationError::securityFrameworkFailure(std::int32_t status)
{
    return HelperAuthenticationError(Code::securityFrameworkFailure, status);
}

HelperAuthenticationError::HelperAuthenticationError(Code code) : HelperAuthenticationError(code, 0) {}

HelperAuthenticationError::HelperAuthenticationError(Code code, std::int32_t status)
    : Error(code == Code::securityFrameworkFailure
                ? QStringLiteral("HelperAuthenticationError.securityFrameworkFailure(%1)").arg(status).toStdString()
                : QStringLiteral("HelperAuthenticationError.%1").arg(QLatin1StringView(codeName(code))).toStdString()),
      _code(code), _status(status)
{
}

SecurityFrameworkHelperCodeIdentityChecker::SecurityFrameworkHelperCodeIdentityChecker(
    std::shared_ptr<const platform::CodeSigning> codeSigning, std::shared_ptr<const platform::ProcessInfo> processes)
    : _codeSigning(std::move(codeSigning)), _processes(std::move(processes))
{
}

HelperCodeIdentity SecurityFrameworkHelperCodeIdentityChecker::runningCodeIdentity(const QByteArray &auditToken,
                                                                                  const QString &requirement) const
{
    // 1. The process the token names, still the same process (its start time).
    const std::optional<platform::ProcessAuditToken> token = platform::ProcessAuditToken::fromBytes(auditToken);
    if (!token || !_processes || _processes->startTime(token->processIdentifier) != token->startTime) {
        securityFailure(CodeSigningStatus::processUnavailable);
    }
    const platform::CodeSigningResult<QString> guest = _codeSigning->guestCodePath(token->processIdentifier);
    if (!guest.ok()) {
        securityFailure(guest.status);
    }
    // 2, 3. Its code against the requirement.
    const platform::CodeRequirement compiledRequirement = compiled(requirement);
    const CodeSigningStatus status = _codeSigning->checkStaticCode(*guest.value, &compiledRequirement);
    if (status != CodeSigningStatus::success) {
        securityFailure(status);
    }
    // 4, 5. What its static code's signature says.
    return identityFrom(*_codeSigning, *guest.value, requirement, QString());
}

HelperCodeIdentity SecurityFrameworkHelperCodeIdentityChecker::staticCodeIdentity(const QUrl &file,
                                                                                 const QString &requirement) const
{
    const QString path = file.toLocalFile();
    // 1 to 3. The static code against the requirement.
    const platform::CodeRequirement compiledRequirement = compiled(requirement);
    const CodeSigningStatus status = _codeSigning->checkStaticCode(path, &compiledRequirement);
    if (status != CodeSigningStatus::success) {
        securityFailure(status);
    }
    // 4, 5. The whole file's digest, then the signature's identity.
    QFile content(path);
    updrover::shared::Sha256 hash;
    if (!content.open(QIODevice::ReadOnly) || !hash.addData(&content) || content.error() != QFileDevice::NoError) {
        throw HelperAuthenticationError(HelperAuthenticationError::Code::codeIdentityMismatch);
    }
    return identityFrom(*_codeSigning, path, requirement, hash.hexResult());
}

HelperAuthenticator::HelperAuthenticator(HelperPolicy policy, const QUrl &applicationBundleURL,
                                         std::shared_ptr<const HelperCodeIdentityChecking> identityChecker)
    : _policy(std::move(policy)),
      _helperURL(QUrl::fromLocalFile(QDir::cleanPath(QDir::current().absoluteFilePath(applicationBundleURL.toLocalFile()))
                                     + u'/' + macInstallHelperRelativePath.toString())),
      _identityChecker(std::move(identityChecker))
{
}

} // namespace qv::updroverkit

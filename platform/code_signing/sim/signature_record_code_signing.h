#pragma once

#include "platform/code_signing/code_signing.h"
#include "platform/process_info/process_info.h"

#include <memory>

namespace qv::platform {

// Code signing by signature records (see signature_record.h), checked against the
// deployment's trust root. This is what the product uses where the system has no code
// signing of its own, and what tests drive with records they sign with keys of their own.
class SignatureRecordCodeSigning final : public CodeSigning {
public:
    SignatureRecordCodeSigning(CodeSigningTrustRoot trustRoot, std::shared_ptr<const ProcessInfo> processes);

    CodeSigningStatus checkStaticCode(const QString &path, const CodeRequirement *requirement = nullptr) const override;
    CodeSigningResult<CodeSigningInformation> signingInformation(const QString &path) const override;
    CodeSigningResult<QString> guestCodePath(std::int32_t processIdentifier) const override;

private:
    CodeSigningTrustRoot _trustRoot;
    std::shared_ptr<const ProcessInfo> _processes;
};

} // namespace qv::platform

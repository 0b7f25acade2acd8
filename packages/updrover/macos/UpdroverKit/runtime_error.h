#pragma once

#include "packages/updrover/shared/enum_text.h"
#include "runtime/core/error.h"

#include <QList>
#include <QString>

#include <optional>

namespace qv::updroverkit {

// How a check ended or why a step failed; the text form is the case name.
enum class RuntimeOutcome {
    noUpdate,
    updateAvailable,
    freshInstallRequired,
    unsupportedMinimumUpdater,
    unsupportedMinimumOS,
    rolloutIneligible,
    unsupportedArtifactKind,
    invalidDescriptor,
    signatureFailure,
    packageIdentityMismatch,
    downloadFailure,
    artifactIntegrityFailure,
    unsafeArchive,
    stagingFailure,
    installHandoffFailure,
};

// What the host can map to a remedy; the text is the install side's error code.
enum class RuntimeDiagnosticCode { privilegedHelperApprovalRequired };

// What the host may offer the user; the text is the install side's channel method.
enum class RuntimeRemediationAction { openMacOSBackgroundItemsSettings };

} // namespace qv::updroverkit

template <>
struct qv::updrover::shared::EnumNames<qv::updroverkit::RuntimeOutcome> {
    static constexpr std::string_view typeName = "RuntimeOutcome";
    static constexpr std::array<std::string_view, 15> names{
        "noUpdate",           "updateAvailable",         "freshInstallRequired", "unsupportedMinimumUpdater",
        "unsupportedMinimumOS", "rolloutIneligible",     "unsupportedArtifactKind", "invalidDescriptor",
        "signatureFailure",   "packageIdentityMismatch", "downloadFailure",      "artifactIntegrityFailure",
        "unsafeArchive",      "stagingFailure",          "installHandoffFailure"};
};

template <>
struct qv::updrover::shared::EnumNames<qv::updroverkit::RuntimeDiagnosticCode> {
    static constexpr std::string_view typeName = "RuntimeDiagnosticCode";
    static constexpr std::array<std::string_view, 1> names{"PrivilegedHelperApprovalRequired"};
};

template <>
struct qv::updrover::shared::EnumNames<qv::updroverkit::RuntimeRemediationAction> {
    static constexpr std::string_view typeName = "RuntimeRemediationAction";
    static constexpr std::array<std::string_view, 1> names{"openMacOSBackgroundItemsSettings"};
};

namespace qv::updroverkit {

// A failure that tells the host what the user has to do about it.
class RuntimeDiagnostic {
public:
    RuntimeDiagnostic(RuntimeDiagnosticCode code, QString message, QList<RuntimeRemediationAction> remediationActions)
        : _code(code), _message(std::move(message)), _remediationActions(std::move(remediationActions))
    {
    }

    RuntimeDiagnosticCode code() const { return _code; }
    const QString &message() const { return _message; }
    const QList<RuntimeRemediationAction> &remediationActions() const { return _remediationActions; }

    friend bool operator==(const RuntimeDiagnostic &, const RuntimeDiagnostic &) = default;

private:
    RuntimeDiagnosticCode _code;
    QString _message;
    QList<RuntimeRemediationAction> _remediationActions;
};

// The one error the native update kit raises: an invalid configuration or input, a
// refusal that maps to an outcome, or a failure that carries a remediation.
class RuntimeError : public Error {
public:
    enum class Kind { invalidConfiguration, outcome, diagnostic };

    static RuntimeError invalidConfiguration(QString message);
    static RuntimeError outcome(RuntimeOutcome outcome, QString message);
    static RuntimeError diagnostic(RuntimeOutcome outcome, RuntimeDiagnostic diagnostic);

    Kind kind() const { return _kind; }
    // The outcome of the cases outcome and diagnostic.
    std::optional<RuntimeOutcome> runtimeOutcome() const { return _outcome; }
    // The diagnostic of the case diagnostic.
    const std::optional<RuntimeDiagnostic> &failureDiagnostic() const { return _diagnostic; }
    // The message as given (for the case diagnostic, the diagnostic's message).
    const QString &message() const { return _message; }
    // The message alone for invalidConfiguration; else the outcome's name, ": " and the message.
    QString errorDescription() const { return QString::fromStdString(what()); }

    friend bool operator==(const RuntimeError &a, const RuntimeError &b)
    {
        return a._kind == b._kind && a._outcome == b._outcome && a._message == b._message && a._diagnostic == b._diagnostic;
    }

private:
    RuntimeError(Kind kind, std::optional<RuntimeOutcome> outcome, QString message,
                 std::optional<RuntimeDiagnostic> diagnostic);

    Kind _kind;
    std::optional<RuntimeOutcome> _outcome;
    QString _message;
    std::optional<RuntimeDiagnostic> _diagnostic;
};

} // namespace qv::updroverkit

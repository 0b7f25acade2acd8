#include "runtime_error.h"

namespace qv::updroverkit {

namespace {

std::string describe(std::optional<RuntimeOutcome> outcome, const QString &message)
{
    if (!outcome) {
        return message.toStdString();
    }
    return (updrover::shared::enumName(*outcome) + QStringLiteral(": ") + message).toStdString();
}

} // namespace

RuntimeError::RuntimeError(Kind kind, std::optional<RuntimeOutcome> outcome, QString message,
                           std::optional<RuntimeDiagnostic> diagnostic)
    : Error(describe(outcome, message)),
      _kind(kind),
      _outcome(outcome),
      _message(std::move(message)),
      _diagnostic(std::move(diagnostic))
{
}

RuntimeError RuntimeError::invalidConfiguration(QString message)
{
    return RuntimeError(Kind::invalidConfiguration, std::nullopt, std::move(message), std::nullopt);
}

RuntimeError RuntimeError::outcome(RuntimeOutcome outcome, QString message)
{
    return RuntimeError(Kind::outcome, outcome, std::move(message), std::nullopt);
}

RuntimeError RuntimeError::diagnostic(RuntimeOutcome outcome, RuntimeDiagnostic diagnostic)
{
    QString message = diagnostic.message();
    return RuntimeError(Kind::diagnostic, outcome, std::move(message), std::move(diagnostic));
}

} // namespace qv::updroverkit

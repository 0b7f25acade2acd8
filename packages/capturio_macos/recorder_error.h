#pragma once

#include "runtime/core/error.h"

#include <QString>

#include <optional>

namespace qv::capturio_macos {

// The one failure of native capture: the plugin answers it with the code "record",
// its message and its details.
class RecorderError : public Error {
public:
    explicit RecorderError(QString message, std::optional<QString> details = std::nullopt)
        : Error(message.toStdString()), _message(std::move(message)), _details(std::move(details))
    {
    }

    const QString &message() const { return _message; }
    const std::optional<QString> &details() const { return _details; }

private:
    QString _message;
    std::optional<QString> _details;
};

// The message of every failure to start a capture; the details say why.
inline const QString kFailedToStart = QStringLiteral("Failed to start recording");

} // namespace qv::capturio_macos

#pragma once

#include <QString>

namespace qv {

// Progress of one load or save inside a state holder.
enum class AsyncCommandStatus {
    initial,
    running,
    completed,
    error,
};

// "AsyncCommandStatus." followed by the value's name.
inline QString toString(AsyncCommandStatus status)
{
    switch (status) {
    case AsyncCommandStatus::initial:
        return QStringLiteral("AsyncCommandStatus.initial");
    case AsyncCommandStatus::running:
        return QStringLiteral("AsyncCommandStatus.running");
    case AsyncCommandStatus::completed:
        return QStringLiteral("AsyncCommandStatus.completed");
    case AsyncCommandStatus::error:
        return QStringLiteral("AsyncCommandStatus.error");
    }
    return {};
}

} // namespace qv

#pragma once

#include "packages/updrover/shared/enum_text.h"
#include "runtime/core/error.h"

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

namespace qv {
using Json = nlohmann::ordered_json;
} // namespace qv

namespace qv::updroverkit {

// The steps the install helper logs, by their fixed texts.
enum class MacHelperEvent {
    helperScheduled,
    waitingForParentProcess,
    parentProcessExited,
    stagingPathValidation,
    backupStart,
    backupSuccess,
    backupFailure,
    moveStart,
    moveSuccess,
    moveFailure,
    rollbackStart,
    rollbackSuccess,
    rollbackFailure,
    cleanupStart,
    cleanupSuccess,
    cleanupFailure,
    relaunchAttempt,
};

} // namespace qv::updroverkit

template <>
struct qv::updrover::shared::EnumNames<qv::updroverkit::MacHelperEvent> {
    static constexpr std::string_view typeName = "MacHelperEvent";
    static constexpr std::array<std::string_view, 17> names{
        "helper scheduled", "waiting for parent process", "parent process exited", "staging path validation",
        "backup start",     "backup success",             "backup failure",        "move start",
        "move success",     "move failure",               "rollback start",        "rollback success",
        "rollback failure", "cleanup start",              "cleanup success",       "cleanup failure",
        "relaunch attempt"};
};

namespace qv::updroverkit {

// One logged event: its time stamp (in no fixed format) and its text.
struct MacDiagnosticEvent {
    QString timestamp;
    QString event;

    // {"timestamp": ..., "event": ...}, in this order.
    Json toJson() const;
    // Both keys present and holding text; MacDiagnosticEventDecodingError otherwise.
    static MacDiagnosticEvent fromJson(const Json &json);

    friend bool operator==(const MacDiagnosticEvent &, const MacDiagnosticEvent &) = default;
};

class MacDiagnosticEventDecodingError : public Error {
public:
    using Error::Error;
};

// What a helper's logged event texts say about how an install went. Order and repeats do
// not matter; texts that are no event are ignored.
struct HelperRecoverySummary {
    bool helperScheduled = false;
    bool backupSucceeded = false;
    bool installSucceeded = false;
    bool rollbackAttempted = false;
    bool backupRestored = false;
    bool cleanupSucceeded = false;
    bool relaunchAttempted = false;

    HelperRecoverySummary() = default;
    explicit HelperRecoverySummary(const QStringList &events);

    friend bool operator==(const HelperRecoverySummary &, const HelperRecoverySummary &) = default;
};

} // namespace qv::updroverkit

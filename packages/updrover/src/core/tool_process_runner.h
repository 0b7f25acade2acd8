#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

namespace qv::updrover {

// What a finished system tool reported, its output read as text.
struct ToolProcessResult {
    int exitStatus = 0;
    QString standardOutput;
    QString standardError;
};

// Runs the system tools the updater relies on (ditto, codesign, spctl, ...). A tool is
// started directly by its absolute path with every argument as its own item, never through
// a shell, and awaited without blocking the event loop. A tool that cannot be started at
// all is UpdateProcessError naming the tool and its arguments; a non-zero exit status is a
// result here, and the caller decides whether it is a refusal.
class ToolProcessRunner {
public:
    virtual ~ToolProcessRunner() = default;
    virtual QCoro::Task<ToolProcessResult> run(QString executable, QStringList arguments) = 0;
};

// Runs a tool whose non-zero exit status is a refusal: UpdateProcessError
// "Command failed with exit {status}: {stderr}{stdout}" naming the tool and its arguments.
QCoro::Task<ToolProcessResult> runToolRequiringSuccess(ToolProcessRunner &runner, QString executable,
                                                       QStringList arguments);

} // namespace qv::updrover

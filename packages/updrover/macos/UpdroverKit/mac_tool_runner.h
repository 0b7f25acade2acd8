#pragma once

#include "runtime/core/error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qv::updroverkit {

// How a system tool ended: its exit status (a tool ended by a signal counts as a
// failure) and, when asked for, standard output and standard error through one pipe.
struct MacToolResult {
    int exitStatus = 0;
    QByteArray output;

    friend bool operator==(const MacToolResult &, const MacToolResult &) = default;
};

// A tool that could not be started at all.
class MacToolLaunchError : public Error {
public:
    MacToolLaunchError(QString tool, QStringList arguments, QString reason);

    const QString &tool() const { return _tool; }
    const QStringList &arguments() const { return _arguments; }
    const QString &reason() const { return _reason; }

private:
    QString _tool;
    QStringList _arguments;
    QString _reason;
};

// Runs the macOS tools the stager relies on (ditto, codesign, spctl, xcrun, hdiutil,
// pkgutil): started directly by absolute path with every argument as its own item, never
// through a shell, and waited for on the calling thread. The kit's operations are
// synchronous, so unlike the app's runner this one blocks. A non-zero status is a result
// here; the caller decides that it is a refusal. Implementations must be usable from any
// thread.
class MacToolRunner {
public:
    virtual ~MacToolRunner() = default;

    // With `capturesOutput` the result holds standard output and standard error as they
    // came through one pipe; without it both go to the null device and the output is empty.
    // MacToolLaunchError when the tool cannot be started.
    virtual MacToolResult run(const QString &tool, const QStringList &arguments, bool capturesOutput) = 0;
};

// The runner over real child processes.
class ProcessMacToolRunner final : public MacToolRunner {
public:
    MacToolResult run(const QString &tool, const QStringList &arguments, bool capturesOutput) override;
};

} // namespace qv::updroverkit

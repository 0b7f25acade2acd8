#pragma once

#include "runtime/core/error.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QLatin1StringView>
#include <QString>
#include <QStringList>

namespace qv::platform {

// One run of a system tool: its absolute path and its arguments, each its own item. No
// shell ever sees them, so no argument is split, expanded or quoted.
struct ToolInvocation {
    QString executable;
    QStringList arguments;

    // The executable followed by the arguments.
    QStringList argv() const { return QStringList{executable} + arguments; }

    friend bool operator==(const ToolInvocation &, const ToolInvocation &) = default;
};

// How a tool's output is collected.
enum class ToolOutput {
    Separate,  // standard output and standard error apart
    Combined,  // both through one pipe, in the order the tool wrote them (into standardOutput)
    Discarded, // both to the null device
};

// What a finished tool reported. A tool that crashed has a non-zero status (-1).
struct ToolResult {
    int exitStatus = 0;
    QByteArray standardOutput;
    QByteArray standardError;

    friend bool operator==(const ToolResult &, const ToolResult &) = default;
};

// The tool could not be started at all (no such file, not executable, not an absolute
// path). A tool that ran and failed is a ToolResult with its exit status instead.
class ToolLaunchError : public Error {
public:
    ToolLaunchError(ToolInvocation invocation, const QString &reason);

    const ToolInvocation &invocation() const { return _invocation; }

private:
    ToolInvocation _invocation;
};

// Runs macOS's distribution and trust tools (codesign, spctl, xcrun stapler, plutil,
// hdiutil, pkgutil, ditto). On this system they exist only as the simulated runner; the
// process runner starts whatever the path names, for systems that have them.
class SystemToolRunner {
public:
    virtual ~SystemToolRunner() = default;

    // Awaits the tool without blocking the event loop.
    virtual QCoro::Task<ToolResult> run(ToolInvocation invocation, ToolOutput output = ToolOutput::Separate) = 0;

    // Blocks the calling thread until the tool has exited, for callers that are
    // synchronous by design.
    virtual ToolResult runBlocking(const ToolInvocation &invocation, ToolOutput output = ToolOutput::Separate) = 0;
};

// Where the tools live.
namespace macos_tools {
inline constexpr QLatin1StringView codesign{"/usr/bin/codesign"};
inline constexpr QLatin1StringView spctl{"/usr/sbin/spctl"};
inline constexpr QLatin1StringView xcrun{"/usr/bin/xcrun"};
inline constexpr QLatin1StringView plutil{"/usr/bin/plutil"};
inline constexpr QLatin1StringView hdiutil{"/usr/bin/hdiutil"};
inline constexpr QLatin1StringView pkgutil{"/usr/sbin/pkgutil"};
inline constexpr QLatin1StringView ditto{"/usr/bin/ditto"};
} // namespace macos_tools

} // namespace qv::platform

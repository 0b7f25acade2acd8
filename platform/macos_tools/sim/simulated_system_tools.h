#pragma once

#include "platform/macos_tools/system_tools.h"

#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

#include <deque>
#include <functional>
#include <optional>

namespace qv::platform {

// The system tools as this system has them: every run is answered from a script and
// recorded exactly as it was asked for (path, each argument, output mode), so tests can
// hold the checks to their exact command lines. Nothing is ever started.
class SimulatedSystemTools final : public SystemToolRunner {
public:
    using Behaviour = std::function<ToolResult(const ToolInvocation &)>;
    // A behaviour that takes its time, as a tool that does real work would.
    using AsyncBehaviour = std::function<QCoro::Task<ToolResult>(ToolInvocation)>;

    struct Run {
        ToolInvocation invocation;
        ToolOutput output = ToolOutput::Separate;

        friend bool operator==(const Run &, const Run &) = default;
    };

    // The next run of exactly this invocation is answered with `result`; several answers
    // for the same invocation are given in the order they were scripted.
    void answer(ToolInvocation invocation, ToolResult result);
    // Runs of `executable` that no scripted answer matches are answered by `behaviour`
    // (a deployment's standing trust answers, for example).
    void setBehaviour(const QString &executable, Behaviour behaviour);
    // The same for a behaviour that awaits its work; it takes precedence over a plain one.
    // A blocking run waits for it on a local event loop.
    void setBehaviour(const QString &executable, AsyncBehaviour behaviour);
    void clearBehaviours();
    // The plain behaviour standing for `executable`, empty when there is none.
    Behaviour behaviour(const QString &executable) const { return _behaviours.value(executable); }

    // Every run so far, in order, answered or not.
    const QList<Run> &runs() const { return _runs; }
    // The command lines of runs(): executable then arguments.
    QList<QStringList> commandLines() const;
    void clearRuns() { _runs.clear(); }
    // Scripted answers no run has taken yet.
    qsizetype pendingAnswers() const;

    // Answers on a later turn of the event loop, as a real tool would.
    QCoro::Task<ToolResult> run(ToolInvocation invocation, ToolOutput output = ToolOutput::Separate) override;
    ToolResult runBlocking(const ToolInvocation &invocation, ToolOutput output = ToolOutput::Separate) override;

private:
    // A run nobody scripted cannot start: a tool this system does not have. Records the
    // run; gives nothing when an awaitable behaviour answers it.
    std::optional<ToolResult> answerFor(const ToolInvocation &invocation, ToolOutput output);

    QList<Run> _runs;
    QList<std::pair<ToolInvocation, std::deque<ToolResult>>> _answers;
    QHash<QString, Behaviour> _behaviours;
    QHash<QString, AsyncBehaviour> _asyncBehaviours;
};

// The trust answers a deployment configures for its simulated tools: whether signature,
// assessment and ticket checks pass, and the signing team codesign reports. Nothing about
// trust is built in; the deployment decides.
struct SimulatedTrust {
    bool trusted = false;
    QString teamIdentifier;

    // A deployment's {"trusted": bool, "teamIdentifier": string}; qv::Error for anything else.
    static SimulatedTrust fromJson(QByteArrayView document);
};

// Standing behaviours on `tools` for the trust checks: "codesign --verify", "spctl
// --assess", "xcrun stapler validate" and "pkgutil --check-signature" pass or fail as
// `trust` says; "codesign -dv" reports the team on standard error as codesign does; and
// "plutil -extract {key} raw -o - {plist}" reads a string of an XML property list on disk.
void installSimulatedTrust(SimulatedSystemTools &tools, const SimulatedTrust &trust);

// Standing behaviours for the disk-image and installer-package tools this system cannot
// run: "hdiutil attach" and "hdiutil detach" refuse (no disk image can be mounted here),
// as does "pkgutil --expand-full" (installer packages cannot be read here); each names
// why on standard error and exits non-zero, as the real tools do on failure. Keeps a
// pkgutil behaviour installed before (the signature check of installSimulatedTrust).
void installSimulatedInstallerTools(SimulatedSystemTools &tools);

} // namespace qv::platform

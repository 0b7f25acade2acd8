#pragma once

#include "platform/macos_tools/system_tools.h"

#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

#include <deque>
#include <functional>

namespace qv::platform {

// The system tools as this system has them: every run is answered from a script and
// recorded exactly as it was asked for (path, each argument, output mode), so tests can
// hold the checks to their exact command lines. Nothing is ever started.
class SimulatedSystemTools final : public SystemToolRunner {
public:
    using Behaviour = std::function<ToolResult(const ToolInvocation &)>;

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
    void clearBehaviours();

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
    // A run nobody scripted cannot start: a tool this system does not have.
    ToolResult answerFor(const ToolInvocation &invocation, ToolOutput output);

    QList<Run> _runs;
    QList<std::pair<ToolInvocation, std::deque<ToolResult>>> _answers;
    QHash<QString, Behaviour> _behaviours;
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

} // namespace qv::platform

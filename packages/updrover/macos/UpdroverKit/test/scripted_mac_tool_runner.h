#pragma once

#include "packages/updrover/macos/UpdroverKit/mac_tool_runner.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <ostream>

namespace qv::updroverkit::test {

// A tool runner that records every command it is asked to run and answers from a script.
// The script may also act on the file system the way the tool would (ditto unpacking a
// bundle, pkgutil expanding a package), so the stager's later steps see a real result.
class ScriptedMacToolRunner final : public MacToolRunner {
public:
    struct Call {
        QString tool;
        QStringList arguments;
        bool capturesOutput = false;

        friend bool operator==(const Call &, const Call &) = default;
        friend void PrintTo(const Call &call, std::ostream *out)
        {
            *out << (call.capturesOutput ? "[captured] " : "") << call.tool.toStdString() << ' '
                 << call.arguments.join(u' ').toStdString();
        }
    };

    // Answers each call; without a script every tool exits 0 with no output.
    std::function<MacToolResult(const Call &)> script;
    QList<Call> calls;

    MacToolResult run(const QString &tool, const QStringList &arguments, bool capturesOutput) override
    {
        const Call call{tool, arguments, capturesOutput};
        calls.append(call);
        return script ? script(call) : MacToolResult{};
    }
};

} // namespace qv::updroverkit::test

#pragma once

#include "packages/updrover/src/core/tool_process_runner.h"
#include "runtime/core/later_turn.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace qv::updrover::test {

// A tool runner with scripted answers and a log of every command it was asked to run.
class ScriptedToolProcessRunner : public ToolProcessRunner {
public:
    struct Call {
        QString executable;
        QStringList arguments;

        friend bool operator==(const Call &, const Call &) = default;
    };

    // Answers in order; once they run out every tool exits with status 0 and no output.
    QList<ToolProcessResult> answers;
    QList<Call> calls;

    QCoro::Task<ToolProcessResult> run(QString executable, QStringList arguments) override
    {
        calls.append({executable, arguments});
        // A real tool answers on a later turn of the event loop.
        co_await laterTurn();
        co_return answers.isEmpty() ? ToolProcessResult{} : answers.takeFirst();
    }
};

} // namespace qv::updrover::test

#include "platform/macos_tools/real/process_tool_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QProcess>

#include <coroutine>
#include <memory>

namespace qv::platform {

namespace {

void requireAbsolutePath(const ToolInvocation &invocation)
{
    if (invocation.executable.isEmpty() || !QDir::isAbsolutePath(invocation.executable)) {
        throw ToolLaunchError(invocation, QStringLiteral("the tool must be named by its absolute path"));
    }
}

void configure(QProcess &process, ToolOutput output)
{
    process.setInputChannelMode(QProcess::ManagedInputChannel);
    switch (output) {
    case ToolOutput::Separate:
        process.setProcessChannelMode(QProcess::SeparateChannels);
        break;
    case ToolOutput::Combined:
        process.setProcessChannelMode(QProcess::MergedChannels);
        break;
    case ToolOutput::Discarded:
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        break;
    }
}

ToolResult resultOf(QProcess &process)
{
    ToolResult result;
    result.exitStatus = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    return result;
}

// The state a running tool shares with the coroutine that waits for it.
struct Waiter {
    bool done = false;
    std::coroutine_handle<> waiting;

    void finish()
    {
        done = true;
        // Posted: the resumed coroutine deletes the process that is still emitting.
        if (auto handle = std::exchange(waiting, {})) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        }
    }
};

struct UntilFinished {
    explicit UntilFinished(Waiter &w) : waiter(w) {}
    Waiter &waiter;

    bool await_ready() const noexcept { return waiter.done; }
    void await_suspend(std::coroutine_handle<> handle) { waiter.waiting = handle; }
    void await_resume() const noexcept {}
};

} // namespace

QCoro::Task<ToolResult> ProcessToolRunner::run(ToolInvocation invocation, ToolOutput output)
{
    requireAbsolutePath(invocation);
    auto process = std::make_unique<QProcess>();
    configure(*process, output);
    auto waiter = std::make_shared<Waiter>();
    QObject::connect(process.get(), &QProcess::finished, process.get(), [waiter] { waiter->finish(); });
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(), [waiter](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            waiter->finish();
        }
    });
    process->start(invocation.executable, invocation.arguments);
    UntilFinished finished(*waiter);
    co_await finished;
    if (process->error() == QProcess::FailedToStart) {
        throw ToolLaunchError(invocation, process->errorString());
    }
    ToolResult result = resultOf(*process);
    co_return result;
}

ToolResult ProcessToolRunner::runBlocking(const ToolInvocation &invocation, ToolOutput output)
{
    requireAbsolutePath(invocation);
    QProcess process;
    configure(process, output);
    process.start(invocation.executable, invocation.arguments);
    if (!process.waitForStarted(-1)) {
        throw ToolLaunchError(invocation, process.errorString());
    }
    process.waitForFinished(-1);
    return resultOf(process);
}

} // namespace qv::platform

/*
 * Stands in for the ditto tool by running the extractor in process: the installed behaviour hands
 * an invocation to a coroutine, which turns the outcome, caught update errors included, into an
 * exit status and standard error text.
 */
#include "packages/updrover/src/io/simulated_ditto.h"

#include "packages/updrover/src/core/update_errors.h"
#include "platform/macos_tools/sim/simulated_system_tools.h"

#include <cerrno>
#include <cstring>

namespace qv::updrover {

namespace {

// Both parameters are taken by value so that the coroutine frame owns them: `args` refers into
// `run` and is still read after a suspension.
QCoro::Task<platform::ToolResult> dittoRun(SafeZipExtractor extractor, platform::ToolInvocation run)
{
    const QStringList &args = run.arguments;
    // The size is tested first, which keeps the indexing in range; one extra flag makes five
    // arguments and ends in status 2.
    if (args.size() != 4 || args[0] != u"-x" || args[1] != u"-k") {
        co_return platform::ToolResult{2, {}, QByteArrayLiteral("ditto: usage not simulated\n")};
    }
    QString failure;
    try {
        co_await extractor.extractMacOSBundle(args[2], args[3]);
    } catch (const UpdateDiskFullError &full) {
        // As ditto says it: the path and the system's reason.
        failure = QStringLiteral("%1: %2").arg(full.path(), QString::fromLocal8Bit(std::strerror(ENOSPC)));
    } catch (const UpdateFolderNotWritableError &refused) {
        failure = QStringLiteral("%1: %2").arg(refused.path(), QString::fromLocal8Bit(std::strerror(EACCES)));
    } catch (const UpdateError &error) {
        failure = error.description();
    }
    if (!failure.isEmpty()) {
        co_return platform::ToolResult{1, {}, QStringLiteral("ditto: %1\n").arg(failure).toUtf8()};
    }
    co_return platform::ToolResult{0, {}, {}};
}

} // namespace

void installSimulatedDitto(platform::SimulatedSystemTools &tools, SafeZipExtractor extractor)
{
    // The closure holds its own copy of the extractor, limits included, and passes a further copy
    // to each run.
    tools.setBehaviour(platform::macos_tools::ditto,
                       platform::SimulatedSystemTools::AsyncBehaviour([extractor](platform::ToolInvocation run) {
                           return dittoRun(extractor, std::move(run));
                       }));
}

} // namespace qv::updrover

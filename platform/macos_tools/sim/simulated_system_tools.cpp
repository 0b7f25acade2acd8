#include "platform/macos_tools/sim/simulated_system_tools.h"

#include "platform/macos_tools/xml_plist.h"

#include "runtime/core/later_turn.h"

#include <qcoro/qcorotask.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace qv::platform {

namespace {

ToolResult withOutput(ToolResult result, ToolOutput output)
{
    switch (output) {
    case ToolOutput::Separate:
        break;
    case ToolOutput::Combined:
        result.standardOutput += std::exchange(result.standardError, {});
        break;
    case ToolOutput::Discarded:
        result.standardOutput.clear();
        result.standardError.clear();
        break;
    }
    return result;
}

ToolResult passOrFail(bool pass, const QString &what)
{
    if (pass) {
        return {0, {}, {}};
    }
    return {1, {}, (what + QStringLiteral(": rejected (simulated trust)\n")).toUtf8()};
}

} // namespace

void SimulatedSystemTools::answer(ToolInvocation invocation, ToolResult result)
{
    for (auto &[scripted, results] : _answers) {
        if (scripted == invocation) {
            results.push_back(std::move(result));
            return;
        }
    }
    _answers.append({std::move(invocation), std::deque<ToolResult>{std::move(result)}});
}

void SimulatedSystemTools::setBehaviour(const QString &executable, Behaviour behaviour)
{
    _behaviours.insert(executable, std::move(behaviour));
}

void SimulatedSystemTools::setBehaviour(const QString &executable, AsyncBehaviour behaviour)
{
    _asyncBehaviours.insert(executable, std::move(behaviour));
}

void SimulatedSystemTools::clearBehaviours()
{
    _behaviours.clear();
    _asyncBehaviours.clear();
}

QList<QStringList> SimulatedSystemTools::commandLines() const
{
    QList<QStringList> lines;
    for (const Run &run : _runs) {
        lines << run.invocation.argv();
    }
    return lines;
}

qsizetype SimulatedSystemTools::pendingAnswers() const
{
    qsizetype pending = 0;
    for (const auto &[invocation, results] : _answers) {
        pending += qsizetype(results.size());
    }
    return pending;
}

std::optional<ToolResult> SimulatedSystemTools::answerFor(const ToolInvocation &invocation, ToolOutput output)
{
    _runs.append({invocation, output});
    if (!QDir::isAbsolutePath(invocation.executable)) {
        throw ToolLaunchError(invocation, QStringLiteral("the tool must be named by its absolute path"));
    }
    for (auto &[scripted, results] : _answers) {
        if (scripted == invocation && !results.empty()) {
            ToolResult result = std::move(results.front());
            results.pop_front();
            return withOutput(std::move(result), output);
        }
    }
    if (_asyncBehaviours.contains(invocation.executable)) {
        return std::nullopt;
    }
    if (const auto behaviour = _behaviours.constFind(invocation.executable); behaviour != _behaviours.constEnd()) {
        return withOutput((*behaviour)(invocation), output);
    }
    throw ToolLaunchError(invocation, QStringLiteral("no such tool on this system (no simulated answer)"));
}

QCoro::Task<ToolResult> SimulatedSystemTools::run(ToolInvocation invocation, ToolOutput output)
{
    std::optional<ToolResult> answered = answerFor(invocation, output);
    // Copied before the first suspension: the behaviour's task owns what it needs.
    const AsyncBehaviour behaviour = answered ? AsyncBehaviour() : _asyncBehaviours.value(invocation.executable);
    co_await laterTurn();
    if (answered) {
        co_return std::move(*answered);
    }
    ToolResult result = co_await behaviour(std::move(invocation));
    co_return withOutput(std::move(result), output);
}

ToolResult SimulatedSystemTools::runBlocking(const ToolInvocation &invocation, ToolOutput output)
{
    if (std::optional<ToolResult> answered = answerFor(invocation, output)) {
        return std::move(*answered);
    }
    return withOutput(QCoro::waitFor(_asyncBehaviours.value(invocation.executable)(invocation)), output);
}

SimulatedTrust SimulatedTrust::fromJson(QByteArrayView document)
{
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(document.toByteArray(), &error);
    const QJsonObject object = json.object();
    if (error.error != QJsonParseError::NoError || !json.isObject() || !object.value(u"trusted").isBool()
        || !object.value(u"teamIdentifier").isString() || object.size() != 2) {
        throw Error("The simulated tools' settings must be {\"trusted\": bool, \"teamIdentifier\": string}.");
    }
    return {object.value(u"trusted").toBool(), object.value(u"teamIdentifier").toString()};
}

void installSimulatedTrust(SimulatedSystemTools &tools, const SimulatedTrust &trust)
{
    tools.setBehaviour(macos_tools::codesign, [trust](const ToolInvocation &run) -> ToolResult {
        const QStringList &args = run.arguments;
        if (args.value(0) == u"--verify") {
            return passOrFail(trust.trusted, args.value(args.size() - 1));
        }
        if (args.value(0) == u"-dv" && args.size() == 3) {
            if (!trust.trusted) {
                return {1, {}, (args.last() + QStringLiteral(": code object is not signed at all\n")).toUtf8()};
            }
            // codesign prints its description on standard error.
            const QString description = QStringLiteral("Executable=%1\nIdentifier=%2\nFormat=app bundle\n"
                                                       "Authority=Developer ID Application\nTeamIdentifier=%3\n")
                                            .arg(args.last(), QDir(args.last()).dirName(), trust.teamIdentifier);
            return {0, {}, description.toUtf8()};
        }
        return {2, {}, QByteArrayLiteral("codesign: usage not simulated\n")};
    });
    tools.setBehaviour(macos_tools::spctl, [trust](const ToolInvocation &run) -> ToolResult {
        if (run.arguments.value(0) != u"--assess") {
            return {2, {}, QByteArrayLiteral("spctl: usage not simulated\n")};
        }
        const QString subject = run.arguments.value(run.arguments.size() - 1);
        if (!trust.trusted) {
            return passOrFail(false, subject);
        }
        return {0, {}, (subject + QStringLiteral(": accepted\n")).toUtf8()};
    });
    tools.setBehaviour(macos_tools::xcrun, [trust](const ToolInvocation &run) -> ToolResult {
        if (run.arguments.value(0) != u"stapler" || run.arguments.value(1) != u"validate") {
            return {2, {}, QByteArrayLiteral("xcrun: usage not simulated\n")};
        }
        if (!trust.trusted) {
            return {65, {}, QByteArrayLiteral("does not have a ticket stapled to it.\n")};
        }
        return {0, QByteArrayLiteral("The validate action worked!\n"), {}};
    });
    tools.setBehaviour(macos_tools::pkgutil, [trust](const ToolInvocation &run) -> ToolResult {
        if (run.arguments.value(0) == u"--check-signature") {
            return trust.trusted ? ToolResult{0, QByteArrayLiteral("Status: signed by a developer certificate\n"), {}}
                                 : ToolResult{1, QByteArrayLiteral("Status: no signature\n"), {}};
        }
        return {2, {}, QByteArrayLiteral("pkgutil: usage not simulated\n")};
    });
    tools.setBehaviour(macos_tools::plutil, [](const ToolInvocation &run) -> ToolResult {
        const QStringList &args = run.arguments;
        if (args.size() != 6 || args[0] != u"-extract" || args[2] != u"raw" || args[3] != u"-o" || args[4] != u"-") {
            return {2, {}, QByteArrayLiteral("plutil: usage not simulated\n")};
        }
        const std::optional<QString> value = xmlPlistString(args[5], args[1]);
        if (!value) {
            return {1, {}, (args[5] + QStringLiteral(": No value at that key path\n")).toUtf8()};
        }
        return {0, (*value + u'\n').toUtf8(), {}};
    });
}

void installSimulatedInstallerTools(SimulatedSystemTools &tools)
{
    tools.setBehaviour(macos_tools::hdiutil, [](const ToolInvocation &run) -> ToolResult {
        const QString verb = run.arguments.value(0);
        if (verb == u"attach") {
            return {1, {}, QByteArrayLiteral("hdiutil: attach failed - disk images cannot be mounted on this system\n")};
        }
        if (verb == u"detach") {
            return {1, {}, QByteArrayLiteral("hdiutil: detach failed - no disk image is mounted on this system\n")};
        }
        return {2, {}, QByteArrayLiteral("hdiutil: usage not simulated\n")};
    });
    const SimulatedSystemTools::Behaviour signatureCheck = tools.behaviour(macos_tools::pkgutil);
    tools.setBehaviour(macos_tools::pkgutil, [signatureCheck](const ToolInvocation &run) -> ToolResult {
        if (run.arguments.value(0) == u"--expand-full") {
            return {1, {}, QByteArrayLiteral("pkgutil: installer packages cannot be expanded on this system\n")};
        }
        if (signatureCheck) {
            return signatureCheck(run);
        }
        return {2, {}, QByteArrayLiteral("pkgutil: usage not simulated\n")};
    });
}

} // namespace qv::platform

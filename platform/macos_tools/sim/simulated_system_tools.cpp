#include "platform/macos_tools/sim/simulated_system_tools.h"

#include "runtime/core/later_turn.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>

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

// The string value of `key` in the top-level dictionary of an XML property list.
std::optional<QString> plistString(const QString &path, const QString &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QXmlStreamReader xml(&file);
    int depth = 0;
    bool keyMatched = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            // plist > dict > key/value: the top-level dictionary's members sit at depth 3.
            if (depth == 3 && xml.name() == u"key") {
                keyMatched = xml.readElementText() == key;
                --depth;
            } else if (depth == 3 && keyMatched) {
                if (xml.name() == u"string") {
                    return xml.readElementText();
                }
                return std::nullopt;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    return std::nullopt;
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

void SimulatedSystemTools::clearBehaviours()
{
    _behaviours.clear();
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

ToolResult SimulatedSystemTools::answerFor(const ToolInvocation &invocation, ToolOutput output)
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
    if (const auto behaviour = _behaviours.constFind(invocation.executable); behaviour != _behaviours.constEnd()) {
        return withOutput((*behaviour)(invocation), output);
    }
    throw ToolLaunchError(invocation, QStringLiteral("no such tool on this system (no simulated answer)"));
}

QCoro::Task<ToolResult> SimulatedSystemTools::run(ToolInvocation invocation, ToolOutput output)
{
    ToolResult result = answerFor(invocation, output);
    co_await laterTurn();
    co_return result;
}

ToolResult SimulatedSystemTools::runBlocking(const ToolInvocation &invocation, ToolOutput output)
{
    return answerFor(invocation, output);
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
        const std::optional<QString> value = plistString(args[5], args[1]);
        if (!value) {
            return {1, {}, (args[5] + QStringLiteral(": No value at that key path\n")).toUtf8()};
        }
        return {0, (*value + u'\n').toUtf8(), {}};
    });
}

} // namespace qv::platform

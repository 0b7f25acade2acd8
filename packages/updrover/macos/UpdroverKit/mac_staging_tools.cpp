#include "mac_staging_tools.h"

#include "packages/updrover/macos/UpdroverKit/runtime_error.h"

#include <QStringDecoder>

namespace qv::updroverkit {

namespace tools = platform::macos_tools;

namespace {

MacStagingCommand discarded(QLatin1StringView tool, QStringList arguments)
{
    return {{QString(tool), std::move(arguments)}, false};
}

MacStagingCommand captured(QLatin1StringView tool, QStringList arguments)
{
    return {{QString(tool), std::move(arguments)}, true};
}

bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return u == u'\n' || u == u'\v' || u == u'\f' || u == u'\r' || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

} // namespace

namespace mac_staging_commands {

MacStagingCommand extractZip(const QString &archive, const QString &stageRoot)
{
    return discarded(tools::ditto, {"-x", "-k", "--sequesterRsrc", "--rsrc", archive, stageRoot});
}

MacStagingCommand verifyAppSignature(const QString &bundle)
{
    return discarded(tools::codesign, {"--verify", "--deep", "--strict", bundle});
}

MacStagingCommand assessApp(const QString &bundle)
{
    return discarded(tools::spctl, {"--assess", "--type", "execute", bundle});
}

MacStagingCommand validateTicket(const QString &bundleOrPackage)
{
    return discarded(tools::xcrun, {"stapler", "validate", bundleOrPackage});
}

MacStagingCommand queryAppSigningTeam(const QString &bundle)
{
    return captured(tools::codesign, {"-dv", "--verbose=4", bundle});
}

MacStagingCommand verifyImageSignature(const QString &image)
{
    return discarded(tools::codesign, {"--verify", "--verbose=4", image});
}

MacStagingCommand attachImage(const QString &image)
{
    return captured(tools::hdiutil, {"attach", "-readonly", "-nobrowse", "-plist", image});
}

MacStagingCommand copyBundleOutOfImage(const QString &bundleInVolume, const QString &destinationInStage)
{
    return discarded(tools::ditto, {bundleInVolume, destinationInStage});
}

MacStagingCommand detachImage(const QString &mountPoint)
{
    return discarded(tools::hdiutil, {"detach", mountPoint});
}

MacStagingCommand checkPackageSignature(const QString &package)
{
    return captured(tools::pkgutil, {"--check-signature", package});
}

MacStagingCommand assessPackage(const QString &package)
{
    return discarded(tools::spctl, {"--assess", "--type", "install", package});
}

MacStagingCommand expandPackage(const QString &package, const QString &stageRoot)
{
    return discarded(tools::pkgutil, {"--expand-full", package, stageRoot + QStringLiteral("/expanded-pkg")});
}

} // namespace mac_staging_commands

QByteArray runStagingCommand(platform::SystemToolRunner &tools, const MacStagingCommand &command)
{
    const platform::ToolResult result = tools.runBlocking(
        command.invocation, command.capturesOutput ? platform::ToolOutput::Combined : platform::ToolOutput::Discarded);
    if (result.exitStatus != 0) {
        throw RuntimeError::outcome(RuntimeOutcome::stagingFailure, QStringLiteral("Native trust or staging command failed."));
    }
    return command.capturesOutput ? result.standardOutput : QByteArray();
}

std::optional<QString> signingTeamFromCodesignOutput(const QByteArray &output)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(output);
    constexpr QStringView prefix = u"TeamIdentifier=";
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = start;
        while (end < text.size() && !isLineBreak(text[end])) {
            ++end;
        }
        const QStringView line = QStringView(text).sliced(start, end - start);
        if (line.startsWith(prefix)) {
            return line.sliced(prefix.size()).toString();
        }
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace qv::updroverkit

#pragma once

// LibreOffice as the tests and benches run it: in a profile of its own that shows no
// first-run dialogs, saves a text file as text without asking, and corrects nothing that
// is typed (no capital at a sentence's start, no replacements, no word completion).

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace qv::test {

// Writes the profile into `folder` (made where missing); false when it cannot.
inline bool writeLibreOfficeProfile(const QString &folder)
{
    const auto off = [](const char *path, const char *name) {
        return QByteArray("<item oor:path=\"") + path + "\"><prop oor:name=\"" + name +
            "\" oor:op=\"fuse\"><value>false</value></prop></item>\n";
    };
    const QByteArray settings = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
                                "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n" +
        off("/org.openoffice.Office.Common/Save/Document", "WarnAlienFormat") +
        off("/org.openoffice.Office.Common/Misc", "FirstRun") + off("/org.openoffice.Office.Common/Misc", "ShowTipOfTheDay") +
        off("/org.openoffice.Office.Common/AutoCorrect", "CapitalAtStartSentence") +
        off("/org.openoffice.Office.Common/AutoCorrect", "UseReplacementTable") +
        off("/org.openoffice.Office.Writer/AutoFunction/Completion", "Enable") + "</oor:items>\n";
    QFile file(folder + QStringLiteral("/user/registrymodifications.xcu"));
    return QDir().mkpath(folder + QStringLiteral("/user")) && file.open(QIODevice::WriteOnly) &&
        file.write(settings) == settings.size();
}

// The arguments of soffice that open `file` in Writer with the profile in `folder`.
inline QStringList libreOfficeWriterArguments(const QString &folder, const QString &file)
{
    return {QStringLiteral("--writer"), QStringLiteral("--norestore"), QStringLiteral("--nologo"),
            QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(folder).toString(), file};
}

// The text of a file Writer saved as text: its filter writes a byte order mark first and
// ends the paragraph with a line end.
inline QString libreOfficeText(QByteArray saved)
{
    if (saved.startsWith("\xEF\xBB\xBF")) {
        saved.remove(0, 3);
    }
    if (saved.endsWith('\n')) {
        saved.chop(1);
    }
    return QString::fromUtf8(saved);
}

} // namespace qv::test

#pragma once

// The web browser of the programs a test starts. Programs open links the desktop's way
// (Qt through xdg-open), which takes the handler the user's mimeapps.list names for
// http over $BROWSER; so a test names its own handler in its own XDG_CONFIG_HOME and
// XDG_DATA_HOME, and $BROWSER only serves where xdg-open is missing. Behind it stands a
// machine-wide browser that opens nothing, as on a desktop with a browser installed
// that cannot run here: a test whose link went there fails, whatever the machine has.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>

namespace qv::test {

class TestBrowser {
public:
    // `folder`: the test's own, for the opener it writes and the machine's stand-in.
    explicit TestBrowser(QString folder) : _folder(std::move(folder)) {}

    // Links opened by programs run with `environment` go to `opener` (an executable, the
    // link its one argument). Empty when so, else what could not be set up.
    QString steer(QProcessEnvironment &environment, const QString &opener) const
    {
        const QString config = environment.value(QStringLiteral("XDG_CONFIG_HOME"));
        const QString data = environment.value(QStringLiteral("XDG_DATA_HOME"));
        if (config.isEmpty() || data.isEmpty()) {
            return QStringLiteral("the test's environment names no XDG_CONFIG_HOME and XDG_DATA_HOME of its own");
        }
        // xdg-open splits a desktop entry's command line at spaces and honours no quotes.
        if (opener.contains(u' ') || _folder.contains(u' ')) {
            return QStringLiteral("a browser's path holds a space, which a desktop entry cannot name here: ") + opener;
        }
        const QString machineConfig = _folder + QStringLiteral("/machine/xdg");
        const QString machineData = _folder + QStringLiteral("/machine/share");
        const QString nothing = _folder + QStringLiteral("/machine/browser");
        const bool written =
            write(config + QStringLiteral("/mimeapps.list"), defaults(kOwn))
            && write(data + QStringLiteral("/applications/") + kOwn, entry(opener))
            && write(machineConfig + QStringLiteral("/mimeapps.list"), defaults(kMachine))
            && write(machineData + QStringLiteral("/applications/") + kMachine, entry(nothing))
            && write(nothing, QStringLiteral("#!/bin/sh\n: >'%1'\n").arg(machineOpenedFile()), true);
        if (!written) {
            return QStringLiteral("the browser's desktop entries could not be written under ") + _folder;
        }
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"),
                           machineConfig + u':' + environment.value(QStringLiteral("XDG_CONFIG_DIRS"), QStringLiteral("/etc/xdg")));
        environment.insert(QStringLiteral("XDG_DATA_DIRS"),
                           machineData + u':'
                               + environment.value(QStringLiteral("XDG_DATA_DIRS"), QStringLiteral("/usr/local/share:/usr/share")));
        environment.insert(QStringLiteral("BROWSER"), opener);
        // No desktop's own opener (gio, kde-open, exo-open) with preferences of its own,
        // nor Qt's choice ahead of $BROWSER where xdg-open is missing.
        for (const char *name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
                                 "LXQT_SESSION_CONFIG", "DEFAULT_BROWSER"}) {
            environment.remove(QString::fromLatin1(name));
        }
        return {};
    }

    // As steer(), with an opener that writes the link it is given to `linkFile`, which
    // shows only once whole.
    QString steerToFile(QProcessEnvironment &environment, const QString &linkFile) const
    {
        const QString opener = _folder + QStringLiteral("/browser");
        if (!write(opener, QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" >'%1.part' && mv '%1.part' '%1'\n").arg(linkFile), true)) {
            return QStringLiteral("cannot write ") + opener;
        }
        return steer(environment, opener);
    }

    // Whether a link went to the machine's browser instead of the test's.
    bool machineBrowserOpened() const { return QFile::exists(machineOpenedFile()); }

    // For a failure's message: where a link that the test's browser never got went.
    QString whereLinksWent() const
    {
        return machineBrowserOpened() ? QStringLiteral("the link went to the machine's browser, not the test's")
                                      : QStringLiteral("no browser was asked to open a link");
    }

private:
    static constexpr QLatin1StringView kOwn{"quorvane-test-browser.desktop"};
    static constexpr QLatin1StringView kMachine{"machine-browser.desktop"};

    QString machineOpenedFile() const { return _folder + QStringLiteral("/machine/opened"); }

    static QString defaults(QLatin1StringView entryName)
    {
        return QStringLiteral("[Default Applications]\nx-scheme-handler/http=%1\nx-scheme-handler/https=%1\n").arg(entryName);
    }

    static QString entry(const QString &program)
    {
        return QStringLiteral("[Desktop Entry]\nType=Application\nName=Browser\nExec=%1 %u\nNoDisplay=true\n"
                              "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
            .arg(program);
    }

    static bool write(const QString &path, const QString &text, bool executable = false)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0) {
            return false;
        }
        file.close();
        return !executable
               || file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString _folder;
};

} // namespace qv::test

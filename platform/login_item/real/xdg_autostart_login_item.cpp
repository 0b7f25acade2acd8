#include "xdg_autostart_login_item.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace qv::platform {

namespace {

constexpr QLatin1StringView kEntryFileName("quorvane.desktop");

// Relative values are to be ignored, like an unset variable.
QString configHome()
{
    const QString value = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return value;
    }
    return QDir::homePath() + QStringLiteral("/.config");
}

bool isTrue(const QString &value)
{
    return value.trimmed() == QLatin1String("true");
}

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(QString executablePath)
    : _executablePath(std::move(executablePath))
{
}

QString XdgAutostartLoginItem::entryPath()
{
    return configHome() + QStringLiteral("/autostart/") + kEntryFileName;
}

QString XdgAutostartLoginItem::execValue(const QString &executablePath)
{
    // One quoted argument: inside quotes ", `, $ and \ take a backslash; % starts a
    // field code, so a literal one is doubled.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : executablePath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            quoted += u'\\';
        } else if (c == u'%') {
            quoted += u'%';
        }
        quoted += c;
    }
    quoted += u'"';
    // The value is itself an escaped string of the entry file.
    QString escaped;
    for (const QChar c : quoted) {
        switch (c.unicode()) {
        case u'\\': escaped += QStringLiteral("\\\\"); break;
        case u'\n': escaped += QStringLiteral("\\n"); break;
        case u'\t': escaped += QStringLiteral("\\t"); break;
        case u'\r': escaped += QStringLiteral("\\r"); break;
        default: escaped += c;
        }
    }
    return escaped;
}

LoginItemStatus XdgAutostartLoginItem::status() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return LoginItemStatus::NotRegistered;
    }
    // A session hides an entry the user switched off rather than deleting it.
    bool inEntryGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            inEntryGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntryGroup) {
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0) {
            continue;
        }
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1);
        if (key == QLatin1String("Hidden") && isTrue(value)) {
            return LoginItemStatus::NotRegistered;
        }
        if (key == QLatin1String("X-GNOME-Autostart-enabled") && !isTrue(value)) {
            return LoginItemStatus::NotRegistered;
        }
    }
    return LoginItemStatus::Enabled;
}

void XdgAutostartLoginItem::registerItem()
{
    const QString path = entryPath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw LoginItemError(QStringLiteral("The autostart folder %1 cannot be created.").arg(folder).toStdString());
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        throw LoginItemError(QStringLiteral("The autostart entry %1 cannot be written: %2.").arg(path, file.errorString()).toStdString());
    }
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=quorvane\n"
                              "Exec=%1\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n")
                              .arg(execValue(_executablePath));
    file.write(entry.toUtf8());
    if (!file.commit()) {
        throw LoginItemError(QStringLiteral("The autostart entry %1 cannot be written: %2.").arg(path, file.errorString()).toStdString());
    }
}

void XdgAutostartLoginItem::unregisterItem()
{
    QFile file(entryPath());
    if (!file.exists()) {
        return;
    }
    if (!file.remove()) {
        throw LoginItemError(QStringLiteral("The autostart entry %1 cannot be removed: %2.").arg(file.fileName(), file.errorString()).toStdString());
    }
}

} // namespace qv::platform

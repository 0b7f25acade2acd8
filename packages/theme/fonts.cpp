#include "packages/theme/fonts.h"

#include "packages/theme/typography_data.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QVariant>

namespace qv {

namespace {
// Kept on the application object: the font database is the process's, so the faces
// are added once however many windows build a themed tree.
constexpr const char *kRegisteredProperty = "quorvane.bundledFontsRegistered";
} // namespace

bool registerBundledFonts()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app && !app->property(kRegisteredProperty).toBool()) {
        app->setProperty(kRegisteredProperty, true);
        const QDir fonts(QStringLiteral(":/theme/fonts"));
        for (const QString &name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name)) {
            if (QFontDatabase::addApplicationFont(fonts.filePath(name)) < 0) {
                qWarning("Theme: cannot load the bundled font %s", qPrintable(name));
            }
        }
    }
    return QFontDatabase::families().contains(QString::fromLatin1(kBrandFontFamily));
}

QString bundledFontLicence()
{
    QFile file(QStringLiteral(":/theme/fonts/LICENSE"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace qv

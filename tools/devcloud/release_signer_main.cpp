// devcloud-sign-releases: signs the local release feed's folder with the deployment's
// release key pair, so a local run can offer an update the updater accepts.

#include "tools/devcloud/release_feed.h"
#include "tools/devcloud/release_signer.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

constexpr int kUsageError = 2;

void printUsage(std::FILE *stream)
{
    std::fputs("usage: devcloud-sign-releases [--key FILE] [--feed-url URL] [FOLDER]\n"
               "  FOLDER          the feed folder to sign in place: app-archive.json, release.json files and\n"
               "                  artifacts (default: devcloud's local release folder)\n"
               "  --key FILE      the key pair, made on first use (default: $QUORVANE_RELEASE_SIGNING_KEY or the\n"
               "                  user's data folder); keep it out of the repository\n"
               "  --feed-url URL  the folder's feed address (default: http://127.0.0.1:$DEVCLOUD_PORT/releases/)\n",
               stream);
}

int usageError(const QString &message)
{
    std::fprintf(stderr, "devcloud-sign-releases: %s\n", qPrintable(message));
    printUsage(stderr);
    return kUsageError;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString port = qEnvironmentVariable("DEVCLOUD_PORT", QStringLiteral("47800"));
    QString keyPath = qv::devcloud::ReleaseSigningKey::defaultPath();
    QUrl feedUrl(QStringLiteral("http://127.0.0.1:%1/releases/").arg(port));
    QString folder = qv::devcloud::ReleaseFeed::localFolder();

    const QStringList arguments = app.arguments().mid(1);
    bool folderGiven = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == u"--help" || argument == u"-h") {
            printUsage(stdout);
            return 0;
        }
        if (argument == u"--key" || argument == u"--feed-url") {
            if (i + 1 >= arguments.size()) {
                return usageError(QStringLiteral("%1 needs a value").arg(argument));
            }
            const QString value = arguments[++i];
            if (argument == u"--key") {
                keyPath = value;
            } else {
                feedUrl = QUrl(value, QUrl::StrictMode);
                const QString scheme = feedUrl.scheme();
                if (!feedUrl.isValid() || (scheme != u"http" && scheme != u"https") || feedUrl.host().isEmpty()) {
                    return usageError(QStringLiteral("invalid feed URL \"%1\"").arg(value));
                }
            }
        } else if (argument.startsWith(u'-') || folderGiven) {
            return usageError(QStringLiteral("unknown argument \"%1\"").arg(argument));
        } else {
            folder = argument;
            folderGiven = true;
        }
    }

    try {
        const auto key = qv::devcloud::ReleaseSigningKey::loadOrCreate(keyPath);
        for (const QString &line : qv::devcloud::signReleaseFolder(folder, feedUrl, key)) {
            std::printf("%s\n", qPrintable(line));
        }
        // The public half only: the deployment's update profile lists it.
        std::printf("release public key: %s %s\n", qPrintable(key.keyId()), key.publicKey().toBase64().constData());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "devcloud-sign-releases: %s\n", error.what());
        return 1;
    }
    return 0;
}

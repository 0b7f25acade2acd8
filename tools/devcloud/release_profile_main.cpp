// devcloud-release-profile: gives a deployment's update profile the public key of this
// checkout's own release key pair, made on first use, so a local build trusts exactly the
// releases that devcloud-sign-releases signs with that pair and no key is ever committed.

#include "runtime/core/error.h"
#include "runtime/core/json.h"
#include "tools/devcloud/release_signer.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QStringList>

#include <cstdio>

namespace {

constexpr int kUsageError = 2;

void printUsage(std::FILE *stream)
{
    std::fputs("usage: devcloud-release-profile --key FILE --template FILE --output FILE\n"
               "  --key FILE       the key pair, made on first use (readable by its owner only)\n"
               "  --template FILE  the update profile without release keys\n"
               "  --output FILE    the profile with the key pair's public key as its only and active key\n",
               stream);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw qv::Error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    }
    return file.readAll();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString keyPath;
    QString templatePath;
    QString outputPath;
    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == u"--help" || argument == u"-h") {
            printUsage(stdout);
            return 0;
        }
        QString *value = argument == u"--key" ? &keyPath
                         : argument == u"--template" ? &templatePath
                         : argument == u"--output" ? &outputPath
                                                   : nullptr;
        if (!value || i + 1 >= arguments.size()) {
            std::fprintf(stderr, "devcloud-release-profile: unknown or incomplete argument \"%s\"\n", qPrintable(argument));
            printUsage(stderr);
            return kUsageError;
        }
        *value = arguments[++i];
    }
    if (keyPath.isEmpty() || templatePath.isEmpty() || outputPath.isEmpty()) {
        printUsage(stderr);
        return kUsageError;
    }

    try {
        const auto key = qv::devcloud::ReleaseSigningKey::loadOrCreate(keyPath);
        const QByteArray text = readFile(templatePath);
        qv::Json profile = qv::Json::parse(text.cbegin(), text.cend(), nullptr, false);
        if (profile.is_discarded() || !profile.is_object() || profile.contains("publicKeys")
            || profile.contains("activeKeyId")) {
            throw qv::Error(templatePath.toStdString() + " must be a JSON object without release keys.");
        }
        const std::string keyId = key.keyId().toStdString();
        profile["activeKeyId"] = keyId;
        profile["publicKeys"] = qv::Json::object({{keyId, key.publicKey().toBase64().toStdString()}});
        const QByteArray bytes = QByteArray::fromStdString(profile.dump(2)) + '\n';
        // Left alone when unchanged, so nothing that embeds it is rebuilt.
        QFile existing(outputPath);
        if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes) {
            return 0;
        }
        existing.close();
        QSaveFile output(outputPath);
        if (!output.open(QIODevice::WriteOnly) || output.write(bytes) != bytes.size() || !output.commit()) {
            throw qv::Error(QStringLiteral("Cannot write %1: %2").arg(outputPath, output.errorString()).toStdString());
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "devcloud-release-profile: %s\n", error.what());
        return 1;
    }
    return 0;
}

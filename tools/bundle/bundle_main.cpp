// quorvane-bundle: lays out a development application bundle around the built programs,
// so the update path's bundle paths hold on this machine (see application_bundle_assembler.h).

#include "deployments/deployment.h"
#include "tools/bundle/application_bundle_assembler.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Assembles a development application bundle."));
    parser.addHelpOption();
    const QCommandLineOption output(QStringLiteral("output"), QStringLiteral("The bundle to write (<Name>.app)."), QStringLiteral("path"));
    const QCommandLineOption executable(QStringLiteral("executable"), QStringLiteral("The main executable."), QStringLiteral("path"));
    const QCommandLineOption beside(QStringLiteral("beside"), QStringLiteral("A file placed beside the executable (repeatable)."),
                                    QStringLiteral("path"));
    const QCommandLineOption helper(QStringLiteral("helper"), QStringLiteral("The install helper program."), QStringLiteral("path"));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("The short version."), QStringLiteral("text"),
                                     QStringLiteral("1.0.0"));
    const QCommandLineOption build(QStringLiteral("build"), QStringLiteral("The build number."), QStringLiteral("text"),
                                   QStringLiteral("1"));
    const QCommandLineOption profile(QStringLiteral("update-profile"),
                                     QStringLiteral("The update profile whose release keys the helper trusts (default: the deployment's)."),
                                     QStringLiteral("path"));
    const QCommandLineOption zip(QStringLiteral("zip"), QStringLiteral("Also write the bundle as a ZIP release artifact."),
                                 QStringLiteral("path"));
    parser.addOptions({output, executable, beside, helper, version, build, profile, zip});
    parser.process(app);
    if (!parser.isSet(output) || !parser.isSet(executable)) {
        std::fprintf(stderr, "quorvane-bundle: --output and --executable are required\n");
        return 2;
    }
    try {
        qv::bundle::ApplicationBundleSpec spec;
        spec.bundlePath = parser.value(output);
        spec.executable = parser.value(executable);
        spec.besideExecutable = parser.values(beside);
        spec.installHelper = parser.value(helper);
        spec.version = parser.value(version);
        spec.buildNumber = parser.value(build);
        QByteArray profileDocument = qv::deployment::updateProfileDocument();
        if (parser.isSet(profile)) {
            QFile file(parser.value(profile));
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "quorvane-bundle: cannot read %s\n", qPrintable(parser.value(profile)));
                return 1;
            }
            profileDocument = file.readAll();
        }
        spec.releaseKeys = qv::bundle::releaseKeysOfUpdateProfile(profileDocument);
        qv::bundle::assembleApplicationBundle(spec);
        if (parser.isSet(zip)) {
            qv::bundle::zipApplicationBundle(spec.bundlePath, parser.value(zip));
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "quorvane-bundle: %s\n", error.what());
        return 1;
    }
    std::printf("%s\n", qPrintable(parser.value(output)));
    return 0;
}

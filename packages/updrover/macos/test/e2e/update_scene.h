#pragma once

// The scene of an update on real processes, for the end-to-end tests: the installed
// version in "Applications", a verified stage of the next one, and the stand-in
// application started from whatever stands at the install location.

#include "packages/updrover/macos/UpdroverKit/test/install_kit_fixture.h"
#include "tools/bundle/application_bundle_assembler.h"

#include "testkit/json_lines.h"
#include "testkit/testkit.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::updrover_macos::test {


using namespace std::chrono_literals;
namespace sf = updrover::stagefixture;

inline QList<QJsonObject> reportLines(const QString &path) { return qv::test::jsonLines(path); }

inline std::optional<QJsonObject> step(const QList<QJsonObject> &lines, const QString &name)
{
    return qv::test::lineOfStep(lines, name);
}

// Every object below `root` with its kind and content (or link target): what makes a
// bundle whole, whatever times and modes its unpacking gave it.
inline QMap<QString, QString> bundleContent(const QString &root)
{
    QMap<QString, QString> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        tree.insert(path.mid(root.size()),
                    info.isSymLink() ? "link " + info.symLinkTarget()
                    : info.isDir()   ? QStringLiteral("folder")
                                     : "file " + updrover::shared::sha256DigestText(sf::readFile(path)));
    }
    return tree;
}

// The installed version 2.0.0 in "Applications", a verified stage of 2.1.0 (its own
// executable: the host program with a build mark appended, so old and new executables
// differ) and the environment of the stand-in application.
class UpdateScene {
public:
    // A user of the computer the application runs as (see runAsUser).
    struct User {
        uid_t uid = 0;
        gid_t gid = 0;
    };
    UpdateScene()
    {
        // The stage: a whole new bundle at version 2.1.0, whose signed artifact is that
        // bundle as a ZIP.
        // The programs without their debugging sections: every step of an install reads
        // every byte of a bundle, and those sections are nine tenths of them.
        const QString host = stripped(QStringLiteral(UPDATE_E2E_HOST), "host");
        helper = stripped(QStringLiteral(INSTALL_HELPER_BINARY), "helper");
        const QString nextExecutable = dir.path() + "/next-host";
        QFile::copy(host, nextExecutable);
        QFile mark(nextExecutable);
        mark.open(QIODevice::Append);
        mark.write("\nquorvane build 2.1.0\n");
        mark.close();
        next.bundlePath = dir.path() + "/next/Quorvane.app";
        next.executable = nextExecutable;
        next.installHelper = helper;
        next.version = QStringLiteral("2.1.0");
        next.buildNumber = QStringLiteral("210");
        next.releaseKeys = stage.trustedKeys();
        bundle::assembleApplicationBundle(next);
        bundle::zipApplicationBundle(next.bundlePath, dir.path() + "/next/Quorvane.zip");
        stage.artifact = sf::readFile(dir.path() + "/next/Quorvane.zip");
        stage.build();
        const QString staged = stage.appPath();
        QDir(staged).removeRecursively();
        std::filesystem::copy(next.bundlePath.toStdString(), staged.toStdString(),
                              std::filesystem::copy_options::recursive);
        // The marker is sealed again over the new contents.
        QFile::remove(stage.root + "/.updrover_stage_provenance.json");
        stage.seal();
        newTree = bundleContent(next.bundlePath);
        installCurrentVersion();
    }

    // The running version, whose helper trusts the stage's release key: the host program
    // as built, 2.0.0 unless a test installs another.
    void installCurrentVersion(const QString &version = QStringLiteral("2.0.0"),
                               const QString &buildNumber = QStringLiteral("200"))
    {
        bundle::ApplicationBundleSpec current = next;
        current.bundlePath = bundle();
        current.executable = dir.path() + "/host";
        current.version = version;
        current.buildNumber = buildNumber;
        bundle::assembleApplicationBundle(current);
        oldTree = bundleContent(bundle());
        transaction = updrover::shared::newUuidV4Text();
        QFile::remove(report());
    }

    // A copy of `program` without debugging sections, in this scene's folder as `name`.
    QString stripped(const QString &program, const char *name) const
    {
        const QString copy = dir.path() + u'/' + QString::fromLatin1(name);
        QProcess strip;
        strip.start(QStringLiteral("strip"), {QStringLiteral("--strip-debug"), QStringLiteral("-o"), copy, program});
        if (!strip.waitForFinished(60000) || strip.exitCode() != 0) {
            QFile::copy(program, copy);
        }
        return copy;
    }

    QString applications() const { return dir.path() + "/Applications"; }
    QString bundle() const { return applications() + "/Quorvane.app"; }
    // Where the application's own files go: its report, output, helper journal.
    QString home() const { return user ? dir.path() + "/home" : dir.path(); }
    QString report() const { return home() + "/report.jsonl"; }
    QString executable() const { return bundle() + "/Contents/MacOS/quorvane"; }

    // Starts whatever stands at the install location and waits for it to end; extra
    // variables on top of the scene's. `meanwhile` runs at every turn of the wait.
    int start(const QMap<QString, QString> &extra = {}, const std::function<void()> &meanwhile = {})
    {
        const std::unique_ptr<QProcess> application = launch(extra);
        if (!application->waitForStarted(10000)
            || !qv::test::pumpUntil(
                [&] {
                    if (meanwhile) {
                        meanwhile();
                    }
                    return application->state() == QProcess::NotRunning;
                },
                60s)) {
            application->kill();
            application->waitForFinished(5000);
            return -1;
        }
        return application->exitStatus() == QProcess::NormalExit ? application->exitCode() : -1;
    }

    // Starts whatever stands at the install location, as start() does, without waiting.
    std::unique_ptr<QProcess> launch(const QMap<QString, QString> &extra = {})
    {
        return launchAs(user, home(), stage.appPath(), extra);
    }

    // The same for another user of the computer (`account`, with `home`, its report and
    // helper state there) taking the same release from its own stage at `stagedApp`.
    std::unique_ptr<QProcess> launchAs(std::optional<User> account, const QString &home, const QString &stagedApp,
                                       const QMap<QString, QString> &extra = {})
    {
        auto application = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("UPDROVER_E2E_REPORT", home + "/report.jsonl");
        environment.insert("UPDROVER_E2E_STAGING_PATH", stagedApp);
        environment.insert("UPDROVER_E2E_PACKAGE_ID", "com.quorvane.app");
        environment.insert("UPDROVER_E2E_ARTIFACT_SHA256", stage.artifactSHA256());
        environment.insert("UPDROVER_E2E_PROVENANCE_SHA256", stage.state.markerSHA256);
        environment.insert("UPDROVER_E2E_TRANSACTION", transaction);
        // The helper's journal, which answers after the relaunch, stays in this test.
        environment.insert("UPDROVER_INSTALL_HELPER_STATE_DIR", home + "/helper-state");
        if (account) {
            environment.insert("HOME", home);
            environment.insert("XDG_RUNTIME_DIR", home + "/runtime");
            application->setChildProcessModifier([account = *account] {
                if (::setgroups(0, nullptr) != 0 || ::setresgid(account.gid, account.gid, account.gid) != 0
                    || ::setresuid(account.uid, account.uid, account.uid) != 0) {
                    ::_exit(126);
                }
            });
        }
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            environment.insert(it.key(), it.value());
        }
        application->setProcessEnvironment(environment);
        // Into a file, not this test's output: the helper and the relaunched copy inherit it.
        application->setStandardOutputFile(home + "/output.txt", QIODevice::Append);
        application->setStandardErrorFile(home + "/output.txt", QIODevice::Append);
        application->start(executable(), {});
        return application;
    }

    // Waits until `count` processes have reported their exit.
    bool awaitExits(int count, std::chrono::milliseconds limit = 90s) const
    {
        return qv::test::pumpUntil(
            [&] {
                const QList<QJsonObject> lines = reportLines(report());
                return std::count_if(lines.begin(), lines.end(), [](const QJsonObject &line) {
                           return line.value("step").toString() == u"exit";
                       })
                    >= count;
            },
            limit);
    }

    // The last status a start reported for the transaction, recovery over query.
    QJsonObject lastStatus() const
    {
        QJsonObject status;
        for (const QJsonObject &line : reportLines(report())) {
            const QString name = line.value("step").toString();
            if (name == u"queryInstallTransaction" || name == u"recoverPendingInstallTransaction") {
                status = line.value("value").toObject();
            }
        }
        return status;
    }

    QStringList leftBeside() const
    {
        return QDir(applications()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    std::string diagnostics() const
    {
        return (sf::readFile(report()) + sf::readFile(home() + "/output.txt")).toStdString();
    }

    // A root test's scene for an unprivileged user: the application runs as that user,
    // who owns a home of its own and the stage in it, where the updater keeps it (its
    // private staging folder in the user's cache); the install location stays root's, as
    // an administrator installed it for every user.
    void runAsUser(User account)
    {
        user = account;
        QDir().mkpath(home() + "/runtime");
        QFile::setPermissions(home() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        moveStageInto(home(), account);
        // The folders above may be root's private temporary folders: the user passes.
        const std::filesystem::path top(home().toStdString());
        for (auto above = top.parent_path(); above != above.root_path(); above = above.parent_path()) {
            struct stat status {};
            if (::stat(above.c_str(), &status) == 0) {
                ::chmod(above.c_str(), (status.st_mode & 07777) | S_IXOTH | S_IXGRP);
            }
        }
        for (const QString &readable : {applications(), dir.path()}) {
            ::chmod(QFile::encodeName(readable).constData(), 0755);
        }
    }

    // Moves the stage into the staging folder of `user`'s cache in `home`, all of it that
    // user's, the folders only that user's to enter.
    void moveStageInto(const QString &home, User owner)
    {
        const QString staging = home + "/.cache/updrover-stages";
        QDir().mkpath(staging);
        const QString moved = staging + u'/' + QFileInfo(stage.root).fileName();
        QDir().rename(stage.root, moved);
        stage.root = moved;
        for (const QString &folder : {home + "/.cache", staging, stage.root}) {
            ::chmod(QFile::encodeName(folder).constData(), 0700);
        }
        std::filesystem::path top(home.toStdString());
        ::chown(top.c_str(), owner.uid, owner.gid);
        for (const auto &entry : std::filesystem::recursive_directory_iterator(top)) {
            ::lchown(entry.path().c_str(), owner.uid, owner.gid);
        }
    }

    QTemporaryDir dir;
    std::optional<User> user;
    QString helper;
    updroverkit::test::InstallStage stage;
    bundle::ApplicationBundleSpec next;
    QMap<QString, QString> oldTree;
    QMap<QString, QString> newTree;
    QString transaction;
};

} // namespace qv::updrover_macos::test

#include "packages/updrover/macos/test/plugin_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace qv::updrover_macos::test {
namespace {

TEST(InstallLocation, ClassifiesByTheFirstRootThatHoldsTheBundle)
{
    // The Applications and Volumes roots are left at their defaults, which the expected kinds
    // below rely on. Only the home and Downloads folders need values.
    InstallLocationRoots roots;
    roots.homeDirectory = QStringLiteral("/home/anna");
    roots.downloads = QStringLiteral("/home/anna/Downloads");
    const struct {
        QString location;
        QString kind;
    } cases[] = {
        {"/Applications/Quorvane.app", "installed"},
        {"/Applications/Tools/Quorvane.app", "installed"},
        {"/Applications", "installed"},
        {"/home/anna/Applications/Quorvane.app", "installed"},
        {"/Applications Old/Quorvane.app", "other"},
        {"/ApplicationsQuorvane.app", "other"},
        {"/Volumes/Quorvane 2.0/Quorvane.app", "diskImage"},
        {"/home/anna/Downloads/Quorvane.app", "downloads"},
        {"/home/anna/Downloads/../Applications/Quorvane.app", "installed"},
        {"/home/anna/Desktop/Quorvane.app", "other"},
        {"/Volumes/../Applications/Quorvane.app", "installed"},
    };
    // A root matches whole path components, so "/Applications Old" is not inside "/Applications".
    // Paths are resolved first: "/Volumes/../Applications/Quorvane.app" counts as installed, not
    // as a disk image.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location.toStdString());
        EXPECT_EQ(UpdroverPlugin::classifyInstallLocation(c.location, roots), c.kind);
    }
    // Without a known Downloads folder the same path no longer matches a root and falls through to
    // "other".
    roots.downloads.reset();
    EXPECT_EQ(UpdroverPlugin::classifyInstallLocation("/home/anna/Downloads/Quorvane.app", roots), "other");
    // Roots are compared in their standard form, whatever slashes they carry.
    EXPECT_TRUE(UpdroverPlugin::isPath("/Applications/Quorvane.app", "//Applications//"));
    EXPECT_FALSE(UpdroverPlugin::isPath("/Applications2", "/Applications"));
}

class MoveToApplicationsTest : public PluginFixture {
public:
    MoveToApplicationsTest()
    {
        // Pointing the roots into the temporary directory keeps the real Applications folder out
        // of the tests. The Downloads root stays unset, so the source is classified as "other"
        // although its folder has that name.
        roots.applications = dir.path() + "/Applications";
        roots.homeDirectory = dir.path() + "/home";
        QDir().mkpath(roots.applications);
        source = dir.path() + "/Downloads/Quorvane.app";
        target = roots.applications + "/Quorvane.app";
        makeBundle(source, "new version");
        // The plugin asks for the bundle path through a function that reads this member, so the
        // app appears to run from the source.
        bundlePath = source;
    }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // A fatal assertion needs a function returning void and leaves only this helper, not the
        // test that called it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    static void makeBundle(const QString &path, const QByteArray &executable)
    {
        writeFile(path + "/Contents/MacOS/quorvane", executable);
        // Execute permission is set so that a copy which loses file modes can be noticed.
        QFile(path + "/Contents/MacOS/quorvane").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeFile(path + "/Contents/Info.plist", "<plist/>");
        // The link's target is relative, so inside a copied bundle it leads to the copy's own
        // MacOS folder. A copy that followed the link or made it absolute would give a different
        // result.
        QFile::link("MacOS", path + "/Contents/Resources");
    }

    static QByteArray read(const QString &path)
    {
        QFile file(path);
        // The marker text keeps a missing file apart from an empty one when contents are compared.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // The names in the Applications folder.
    QStringList applications() const
    {
        // Hidden and System are included so that leftovers with a leading dot, broken links and
        // special files are listed too.
        return QDir(roots.applications).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
    }

    QString move(bool replaceExisting)
    {
        return call(QStringLiteral("moveMacOSAppToApplications"),
                    QCborMap{{QStringLiteral("replaceExisting"), replaceExisting}});
    }

    QTemporaryDir dir;
    QString source;
    QString target;
};

TEST_F(MoveToApplicationsTest, CopiesLaunchesTheCopyAndThenTerminates)
{
    EXPECT_EQ(call("checkMacOSInstallLocation"),
              QStringLiteral("ok {\"kind\": \"other\", \"bundlePath\": \"%1\", \"targetPath\": \"%2\"}").arg(source, target));
    EXPECT_EQ(move(false), "ok null");
    // The reply arrives before the termination, so the queued work must run before the journal is
    // compared.
    settle();
    EXPECT_EQ(journal->events, (QStringList{"open " + target, "terminate"}));
    EXPECT_EQ(read(target + "/Contents/MacOS/quorvane"), "new version");
    EXPECT_TRUE(QFileInfo(target + "/Contents/MacOS/quorvane").isExecutable());
    EXPECT_EQ(QFileInfo(target + "/Contents/Resources").symLinkTarget(), target + "/Contents/MacOS");
    EXPECT_EQ(applications(), QStringList{"Quorvane.app"});
    // The source stays where it was.
    EXPECT_EQ(read(source + "/Contents/MacOS/quorvane"), "new version");
}

// Without the flag the move is refused and the old copy is left untouched. With it, a folder
// listing of just one name shows that neither the staging copy nor the backup remains.
TEST_F(MoveToApplicationsTest, ExistingCopyStaysUnlessReplacementWasAskedFor)
{
    makeBundle(target, "old version");
    EXPECT_EQ(move(false),
              QStringLiteral("error AlreadyExists | An app already exists at the Applications target. | \"%1\"").arg(target));
    EXPECT_EQ(read(target + "/Contents/MacOS/quorvane"), "old version");
    EXPECT_EQ(applications(), QStringList{"Quorvane.app"});

    // Replacing: the old copy goes aside and its backup is removed once the new one is in place.
    EXPECT_EQ(move(true), "ok null");
    EXPECT_EQ(read(target + "/Contents/MacOS/quorvane"), "new version");
    EXPECT_EQ(applications(), QStringList{"Quorvane.app"});
}

TEST_F(MoveToApplicationsTest, FailedFinalMoveRestoresThePreviousCopy)
{
    makeBundle(target, "old version");
    moveItem = [this](const std::filesystem::path &from, const std::filesystem::path &to) {
        std::error_code error;
        // Fails only the rename that brings the staging copy to the target. Putting the old copy
        // back also renames to the target, so testing the destination alone would block the
        // restoration this test is about.
        if (to == std::filesystem::path(target.toStdString()) && from.filename().string().find("staging") != std::string::npos) {
            return std::make_error_code(std::errc::no_space_on_device);
        }
        std::filesystem::rename(from, to, error);
        return error;
    };
    const QString reply = move(true);
    EXPECT_TRUE(reply.startsWith("error MoveFailed | Unable to move the app to Applications. | \"Cannot move the copied app to"))
        << reply.toStdString();
    EXPECT_EQ(read(target + "/Contents/MacOS/quorvane"), "old version");
    EXPECT_EQ(applications(), QStringList{"Quorvane.app"});
    settle();
    // With no new copy in place, nothing may be launched and the running app must not terminate.
    EXPECT_TRUE(journal->events.isEmpty());
}

TEST_F(MoveToApplicationsTest, FailedCopyOrMoveAsideLeavesNothingBehind)
{
    // A copy fails on a file it cannot reproduce.
    const QString fifo = source + "/Contents/Resources.fifo";
    // A named pipe is neither a regular file, a folder nor a link, so it makes the copy fail
    // partway through the bundle.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString copyReply = move(false);
    EXPECT_TRUE(copyReply.startsWith("error MoveFailed | Unable to move the app to Applications. | \"Cannot copy the app to"))
        << copyReply.toStdString();
    EXPECT_TRUE(applications().isEmpty());
    // Without the pipe the copy can succeed, so the second half gets as far as the renames.
    QFile::remove(fifo);

    makeBundle(target, "old version");
    // Takes effect although the plugin already exists, because system.moveItem looks up this
    // member on each call. With each rename refused, the old copy cannot be put aside and must
    // stay where it is.
    moveItem = [](const std::filesystem::path &, const std::filesystem::path &) {
        return std::make_error_code(std::errc::permission_denied);
    };
    EXPECT_TRUE(move(true).startsWith("error MoveFailed | Unable to move the app to Applications. | \"Cannot move the "
                                      "existing app aside from"));
    EXPECT_EQ(read(target + "/Contents/MacOS/quorvane"), "old version");
    EXPECT_EQ(applications(), QStringList{"Quorvane.app"});
    settle();
    EXPECT_TRUE(journal->events.isEmpty());
}

TEST_F(MoveToApplicationsTest, FailedLaunchKeepsTheCopyAndTheRunningInstance)
{
    launchError = QStringLiteral("The application could not be started.");
    EXPECT_EQ(move(false), "error LaunchFailed | Unable to launch the copied app. | \"The application could not be started.\"");
    settle();
    EXPECT_EQ(journal->events, QStringList{"open " + target});
    EXPECT_EQ(read(target + "/Contents/MacOS/quorvane"), "new version");
}

TEST_F(MoveToApplicationsTest, AlreadyAtTheTargetTouchesNothing)
{
    makeBundle(target, "installed");
    // The extra "/./" makes the path differ as text from the target, so the plugin must compare
    // standard forms to see that the app is already there. The last check gets the path back
    // without it.
    bundlePath = roots.applications + "/./Quorvane.app";
    // No arguments, a number and a true flag give the same answer: being at the target is decided
    // before the replace flag matters.
    for (const QCborValue &arguments : {QCborValue(), QCborValue(QCborMap{{QStringLiteral("replaceExisting"), 1}}),
                                        QCborValue(QCborMap{{QStringLiteral("replaceExisting"), true}})}) {
        EXPECT_EQ(call(QStringLiteral("moveMacOSAppToApplications"), arguments), "ok null");
    }
    settle();
    EXPECT_TRUE(journal->events.isEmpty());
    EXPECT_EQ(applications(), QStringList{"Quorvane.app"});
    EXPECT_EQ(call("checkMacOSInstallLocation"),
              QStringLiteral("ok {\"kind\": \"installed\", \"bundlePath\": \"%1\", \"targetPath\": \"%1\"}").arg(target));
}

TEST_F(MoveToApplicationsTest, NonBooleanReplaceFlagMeansDoNotReplace)
{
    makeBundle(target, "old version");
    // Nothing is converted to a boolean: an absent value, the number 1, the text "true" and an
    // array holding true each leave the existing copy in place.
    for (const QCborValue &arguments : {QCborValue(), QCborValue(QCborMap{{QStringLiteral("replaceExisting"), 1}}),
                                        QCborValue(QCborMap{{QStringLiteral("replaceExisting"), QStringLiteral("true")}}),
                                        QCborValue(QCborArray{true})}) {
        EXPECT_TRUE(call(QStringLiteral("moveMacOSAppToApplications"), arguments).startsWith("error AlreadyExists"));
    }
    EXPECT_EQ(read(target + "/Contents/MacOS/quorvane"), "old version");
}

} // namespace
} // namespace qv::updrover_macos::test

namespace qv::updrover_macos::test {
namespace {

// The system's launch of a copied bundle starts the executable its information names.
TEST(StandardSystem, LaunchesTheBundlesOwnExecutableOrSaysWhyNot)
{
    QTemporaryDir dir;
    const UpdroverSystem system = UpdroverSystem::standard();
    const QString bundle = dir.path() + "/Applications/Quorvane.app";
    // The bundle does not exist yet, so no executable name can be read, and the failure comes back
    // as text instead of an exception.
    EXPECT_EQ(qv::test::runTask(system.openApplication(bundle)),
              QStringLiteral("The application at \"%1\" names no executable.").arg(bundle));

    const QString marker = dir.path() + "/started";
    MoveToApplicationsTest::writeFile(bundle + "/Contents/Info.plist",
                                      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                                      "<string>quorvane</string></dict></plist>");
    // The executable is a shell script that creates the marker file, which proves that the named
    // program really ran.
    MoveToApplicationsTest::writeFile(bundle + "/Contents/MacOS/quorvane", "#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n");
    QFile::setPermissions(bundle + "/Contents/MacOS/quorvane", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(qv::test::runTask(system.openApplication(bundle)), std::nullopt);
    // A successful launch only means that the process was started, so the marker is waited for
    // rather than checked at once.
    EXPECT_TRUE(qv::test::pumpUntil([&] { return QFile::exists(marker); }, 10s));

    const InstallLocationRoots roots = system.locationRoots();
    EXPECT_EQ(roots.applications, "/Applications");
    EXPECT_EQ(roots.volumes, "/Volumes");
}

} // namespace
} // namespace qv::updrover_macos::test

/*
 * Runs ZIP archives, mostly built in memory, through the update's extraction code and compares
 * error texts, file trees, modes and tool calls with exact expectations. A fixture gives each test
 * its own temporary folder and a shared extractor. Archive bytes are written there, an extraction
 * task is run to its end, and the outcome is read back either as a message or as a sorted listing
 * of what is on disk. Two paths are covered: the portable one, which unpacks by itself, and the
 * one that checks the archive and then hands it to ditto. For the second, a scripted runner
 * records the calls and supplies answers, while a simulated ditto really unpacks, so its result
 * can be held against the portable one.
 */
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/zip_fixture_cases.h"
#include "packages/updrover/src/core/update_errors.h"
#include "packages/updrover/src/core/system_tool_process_runner.h"
#include "packages/updrover/src/io/safe_zip_extractor.h"
#include "packages/updrover/src/io/simulated_ditto.h"
#include "packages/updrover/src/io/zip_preflight.h"
#include "packages/updrover/test/scripted_tool_process_runner.h"
#include "platform/macos_tools/sim/simulated_system_tools.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace qv::updrover {
namespace {

namespace zf = zipfixture;
using test::ScriptedToolProcessRunner;

// Turns an outcome into one comparable string: "ok" when the action returns, the error's message
// when it throws an UpdateError. Other exception types are not caught here and fail the test, so a
// refusal of the wrong kind cannot pass as an expected one.
QString messageOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const UpdateError &error) {
        return error.message();
    }
    return QStringLiteral("ok");
}

// Each test gets a fresh instance, so file names such as app.zip or stage can be reused between
// tests without clashing.
class ZipExtractionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with paths
        // in a folder that was never created.
        ASSERT_TRUE(dir.isValid());
        // Modes the archive does not set are the creation defaults.
        ::umask(022);
    }

    // Writes bytes under the temporary folder and returns the full path. The name may contain
    // folders, but they must exist already, because opening a file does not create its parents. An
    // existing file is truncated. The file is flushed and closed when the local QFile goes out of
    // scope, so the caller can read it at once.
    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        // The non-fatal check is needed because the fatal ASSERT macros do not compile in a
        // function that returns a value.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // Every path below `root` with its kind and mode: "d 755 a", "f 644 a/b", "l a/c -> x".
    static QStringList tree(const QString &root)
    {
        QStringList lines;
        // Hidden is needed to see .updrover_artifact.zip, and System to see broken links and
        // special files. Symbolic links to folders are listed but not entered, as FollowSymlinks
        // is not set, so a linked folder's content does not appear twice. A root that does not
        // exist gives an empty list, the same as an empty folder.
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = QDir(root).relativeFilePath(path);
            struct stat status {};
            ::lstat(QFile::encodeName(path).constData(), &status);
            // The mask drops the file type and the set-id and sticky bits, and base 8 gives the
            // familiar form: a st_mode of 0100644 becomes "644".
            const QString mode = QString::number(status.st_mode & 0777, 8);
            if (S_ISLNK(status.st_mode)) {
                // symLinkTarget returns an absolute path, so a link stored as "A" is listed with
                // the full path of A beside it. The link's own mode is left out.
                lines.append(QStringLiteral("l %1 -> %2").arg(relative, QFileInfo(path).symLinkTarget()));
            } else if (S_ISDIR(status.st_mode)) {
                lines.append(QStringLiteral("d %1 %2").arg(mode, relative));
            } else {
                lines.append(QStringLiteral("f %1 %2").arg(mode, relative));
            }
        }
        // The iterator promises no order. Sorting the finished lines makes two listings
        // comparable, grouped by kind and then by mode.
        lines.sort();
        return lines;
    }

    static QByteArray contentOf(const QString &path)
    {
        QFile file(path);
        // The placeholder keeps a file that is missing or cannot be opened from looking like an
        // empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    // Leftover extraction folders beside a destination.
    QStringList extractionLeftovers() const
    {
        // Looks directly in the temporary folder and not below it, which suits destinations
        // created at that level. The names start with a dot, so Hidden is required for the pattern
        // to match at all.
        return QDir(dir.path()).entryList({QStringLiteral(".updrover_extract_*")}, QDir::AllEntries | QDir::Hidden);
    }

    // Removed with its content when the fixture is destroyed, so tests need no cleanup of their
    // own.
    QTemporaryDir dir;
    const SafeZipExtractor extractor;
};

// Each fixture case carries two expected texts, one for each path, because the two do not have to
// agree on an archive. Both are compared in full, so a changed error wording shows up here as well
// as a changed decision.
TEST_F(ZipExtractionTest, EachCraftedArchiveGetsItsExactOutcomeOnBothAppPaths)
{
    int index = 0;
    for (const zf::Case &c : zf::zipFixtureCases()) {
        const QString archive = write(QStringLiteral("case-%1.zip").arg(index), c.archive());
        const QString portableRoot = dir.filePath(QStringLiteral("portable-%1").arg(index));
        const QString dittoRoot = dir.filePath(QStringLiteral("ditto-%1").arg(index));
        ++index;

        const QString portable = messageOf([&] { qv::test::runTask(extractor.extract(archive, portableRoot, "linux")); });
        EXPECT_EQ(portable, c.portable) << c.label;
        // The destination did not exist before the call, so its absence afterwards shows that a
        // refused archive did not leave even an empty folder.
        if (portable != u"ok") {
            EXPECT_FALSE(QFileInfo::exists(portableRoot)) << c.label << ": nothing is written on a refusal";
        }

        // A new runner for each case makes the call count below belong to this archive alone. With
        // no answer queued it reports success, so the outcome depends on the checks that come
        // before the tool.
        ScriptedToolProcessRunner runner;
        const QString ditto = messageOf([&] { qv::test::runTask(extractor.extractWithDitto(archive, dittoRoot, runner)); });
        EXPECT_EQ(ditto, c.ditto) << c.label;
        EXPECT_EQ(runner.calls.size(), ditto == u"ok" ? 1 : 0) << c.label << ": ditto runs only after every check";
    }
    EXPECT_EQ(extractionLeftovers(), QStringList());
}

// A refusal is recorded with a leading "! ", which keeps it apart from a returned name.
// Backslashes count as separators, and empty and "." segments are dropped, so
// "./App.app//Contents/./" becomes "App.app/Contents". A ".." segment is refused even where it
// would stay inside, as in "a/../b". A letter and colon at the start are refused as a drive, while
// "1:x" and "a/b:c" pass. The error quotes the name before its separators are changed.
TEST_F(ZipExtractionTest, ArchivePathsNormaliseOrAreRefusedWithTheNameAsStored)
{
    const struct {
        QString name;
        QString result;
    } cases[] = {
        {"App.app/Contents/Info.plist", "App.app/Contents/Info.plist"},
        {"./App.app//Contents/./", "App.app/Contents"},
        {"App.app\\Contents\\MacOS", "App.app/Contents/MacOS"},
        {"", ""},
        {"./", ""},
        {"a/b:c", "a/b:c"},
        {"...", "..."},
        {"a/../b", "! Unsafe update path: a/../b"},
        {"..", "! Unsafe update path: .."},
        {"/etc/passwd", "! Unsafe update path: /etc/passwd"},
        {"\\\\server\\share", "! Unsafe update path: \\\\server\\share"},
        {"C:x", "! Unsafe update path: C:x"},
        {"z:/x", "! Unsafe update path: z:/x"},
        {"1:x", "1:x"},
    };
    for (const auto &c : cases) {
        QString result;
        try {
            result = normalizeArchivePath(c.name);
        } catch (const UpdateFormatError &error) {
            result = "! " + error.message();
        }
        EXPECT_EQ(result, c.result) << c.name.toStdString();
    }
}

// Resources and MacOS have no directory entry in the archive. Resources must therefore be created
// as the parent of readme.txt with the default mode, 0777 less the umask 022, which is 755.
TEST_F(ZipExtractionTest, ExtractedTreeCarriesTheEntriesModesAndMergesIntoTheDestination)
{
    zf::Entry dosFile = zf::file("App.app/Contents/Resources/readme.txt", "dos");
    dosFile.host = 0;
    // The content is large and repetitive, so the entry takes the inflate path and the result can
    // be compared byte for byte with the same 200000 characters.
    zf::Entry deflatedBinary = zf::file("App.app/Contents/MacOS/App", QByteArray(200000, 'x'), 0755);
    deflatedBinary.deflate = true;
    const QString archive = write("app.zip", zf::Builder()
                                                 .add(zf::directory("App.app/", 0755))
                                                 .add(zf::directory("App.app/Contents/", 0700))
                                                 .add(deflatedBinary)
                                                 .add(zf::file("App.app/Contents/Info.plist", "<plist/>", 0600))
                                                 .add(dosFile)
                                                 .add(zf::directory("App.app/Contents/Empty/", 0644))
                                                 .add(zf::directory("App.app/Contents/Locked/", 0555))
                                                 .add(zf::file("top.txt", "new", 0640))
                                                 .bytes());

    // The stage already holds the downloaded artifact, an older copy of the bundle and a
    // link where the archive has a file.
    const QString stage = dir.filePath("stage");
    // The folders must exist before the files below are written into them. They start as 755, so
    // the 700 expected on Contents can come only from the archive's entry.
    ASSERT_TRUE(QDir().mkpath(stage + "/App.app/Contents/MacOS"));
    write("stage/.updrover_artifact.zip", "artifact");
    write("stage/App.app/Contents/MacOS/App", "old binary");
    write("stage/App.app/Contents/old.txt", "kept");
    write("outside.txt", "outside");
    // QFile::link takes the target first and the link's path second. Writing through this link
    // would change outside.txt, which the check near the end of the test would notice.
    ASSERT_TRUE(QFile::link(dir.filePath("outside.txt"), stage + "/top.txt"));

    ASSERT_EQ(messageOf([&] { qv::test::runTask(extractor.extract(archive, stage, "linux")); }), "ok");

    const QStringList expected{
        "d 555 App.app/Contents/Locked",
        // Also where the archive's directory merged into one the stage had.
        "d 700 App.app/Contents",
        "d 755 App.app",
        // A directory mode without an execute bit is not applied.
        "d 755 App.app/Contents/Empty",
        "d 755 App.app/Contents/MacOS",
        "d 755 App.app/Contents/Resources",
        "f 600 App.app/Contents/Info.plist",
        "f 640 top.txt",
        // A host without Unix modes leaves the file as created.
        "f 644 .updrover_artifact.zip",
        "f 644 App.app/Contents/Resources/readme.txt",
        "f 644 App.app/Contents/old.txt",
        "f 755 App.app/Contents/MacOS/App",
    };
    QStringList sortedExpected = expected;
    sortedExpected.sort();
    // The whole listing is compared, so the test fails on an extra file as well as on a missing
    // one. That old.txt is still there shows a merge and not a replacement of the bundle.
    EXPECT_EQ(tree(stage), sortedExpected);
    EXPECT_EQ(contentOf(stage + "/App.app/Contents/MacOS/App"), QByteArray(200000, 'x'));
    EXPECT_EQ(contentOf(stage + "/top.txt"), "new");
    EXPECT_EQ(contentOf(dir.filePath("outside.txt")), "outside") << "the link was replaced, not written through";
    EXPECT_EQ(contentOf(stage + "/.updrover_artifact.zip"), "artifact");
    EXPECT_EQ(extractionLeftovers(), QStringList());
}

// Covers archives that are unusual but accepted. For example "./App.app//x/./y" lands at
// App.app/x/y, and the single byte 0xe9, which is not valid UTF-8 by itself, is read as U+00E9.
TEST_F(ZipExtractionTest, AcceptedOddArchivesLandWhereTheirNormalisedNamesSay)
{
    zf::Entry fifo = zf::file("fifo", "data");
    fifo.kind = zf::Kind::fifo;
    const struct {
        const char *label;
        QByteArray archive;
        QStringList tree;
    } cases[] = {
        {"backslashes and dot segments",
         zf::Builder().add(zf::file("App.app\\Contents\\Info.plist")).add(zf::file("./App.app//x/./y")).bytes(),
         {"d 755 App.app", "d 755 App.app/Contents", "d 755 App.app/x", "f 644 App.app/Contents/Info.plist",
          "f 644 App.app/x/y"}},
        {"a Latin-1 name", zf::Builder().add(zf::file("caf\xe9")).bytes(), {QStringLiteral("f 644 caf\u00e9")}},
        {"a fifo is unpacked as a plain file", zf::Builder().add(fifo).bytes(), {"f 644 fifo"}},
        {"the later of two equal names", zf::Builder().add(zf::file("a", "1")).add(zf::file("a", "2", 0600)).bytes(),
         {"f 600 a"}},
        {"empty names are skipped", zf::Builder().add(zf::file("")).add(zf::directory("./")).bytes(), {}},
    };
    int index = 0;
    for (const auto &c : cases) {
        const QString archive = write(QStringLiteral("odd-%1.zip").arg(index), c.archive);
        // The index is advanced here, after the archive's name has used it, so odd-0.zip goes with
        // the folder odd-0.
        const QString destination = dir.filePath(QStringLiteral("odd-%1").arg(index++));
        qv::test::runTask(extractor.extract(archive, destination, "linux"));
        EXPECT_EQ(tree(destination), c.tree) << c.label;
    }
    // Rows count from zero, so odd-3 is the row with two entries named "a". This number has to
    // follow if rows are added or moved before it. The content proves that the second entry's data
    // won, not just its 600 mode.
    EXPECT_EQ(contentOf(dir.filePath("odd-3/a")), "2");
}

// The entry asks for 0700, but with "windows" as the platform it stays at the creation default,
// 0666 less the umask 022, which is 644.
TEST_F(ZipExtractionTest, ModesAreLeftAloneOnWindows)
{
    const QString archive = write("app.zip", zf::Builder().add(zf::file("tool", "x", 0700)).bytes());
    const QString destination = dir.filePath("windows");
    qv::test::runTask(extractor.extract(archive, destination, "windows"));
    EXPECT_EQ(tree(destination), QStringList{"f 644 tool"});
}

TEST_F(ZipExtractionTest, ACompressionBombIsStoppedByTheSizeLimits)
{
    // The last argument is the per-entry limit: 1 << 20 is the 1048576 quoted in the messages
    // below. The 16 << 20 zero bytes are sixteen times that, yet deflate to a small archive.
    const SafeZipExtractor small(100000, 4 << 20, 1 << 20);
    const QByteArray zeros(16 << 20, '\0');

    // Honest sizes: the preflight refuses before anything is decompressed.
    zf::Entry honest = zf::file("bomb", zeros);
    honest.deflate = true;
    const QString declared = write("declared.zip", zf::Builder().add(honest).bytes());
    EXPECT_EQ(messageOf([&] { qv::test::runTask(small.extract(declared, dir.filePath("a"), "linux")); }),
              "ZIP entry exceeds the 1048576-byte limit.");

    // Sizes that lie: the output stream stops the entry at the per-entry limit.
    zf::Entry lying = honest;
    // The declared 1000 bytes pass the preflight, which has only the metadata to go by. The limit
    // therefore has to be enforced again on the bytes that are actually produced.
    lying.declaredSize = 1000;
    const QString lies = write("lies.zip", zf::Builder().add(lying).bytes());
    EXPECT_EQ(messageOf([&] { qv::test::runTask(small.extract(lies, dir.filePath("b"), "linux")); }),
              "Decoded ZIP entry exceeds the 1048576-byte limit.");

    // A lie below the limit is caught once the entry is decoded.
    zf::Entry part = zf::file("part", QByteArray(900 << 10, '\0'));
    // 900 << 10 is 921600 bytes, which is under the per-entry limit, so the stream is not cut
    // short. The refusal comes from comparing 921600 decoded bytes with the declared 1000.
    part.deflate = true;
    part.declaredSize = 1000;
    const QString smallLie = write("small-lie.zip", zf::Builder().add(part).bytes());
    EXPECT_EQ(messageOf([&] { qv::test::runTask(small.extract(smallLie, dir.filePath("c"), "linux")); }),
              "ZIP entry decoded size differs from metadata: part");

    EXPECT_FALSE(QFileInfo::exists(dir.filePath("a")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("b")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("c")));
    EXPECT_EQ(extractionLeftovers(), QStringList());
}

TEST_F(ZipExtractionTest, TheSimulatedDittoUnpacksWhatTheChecksAcceptAndRefusesTheRestByItself)
{
    platform::SimulatedSystemTools tools;
    // Registers the simulated tool with this instance. It has to happen before the runner or a
    // direct call asks for /usr/bin/ditto.
    installSimulatedDitto(tools);
    SystemToolProcessRunner runner(tools);
    // Archives the checks leave to the tool that cannot be unpacked as they are: the tool
    // refuses them, as ditto fails on them, and nothing is staged.
    const QStringList refusedByTheTool{"an empty link target", "a file then a file below it",
                                       "a file below then the file", "a directory then a file of its name", "encrypted"};
    int index = 0;
    for (const zf::Case &c : zf::zipFixtureCases()) {
        const QString archive = write(QStringLiteral("sim-%1.zip").arg(index), c.archive());
        const QString staged = dir.filePath(QStringLiteral("staged-%1").arg(index));
        const QString direct = dir.filePath(QStringLiteral("direct-%1").arg(index));
        const QString portable = dir.filePath(QStringLiteral("reference-%1").arg(index));
        ++index;

        const bool toolRefuses = refusedByTheTool.contains(QString::fromUtf8(c.label));
        // The list may name only archives that the checks accept. If a case is refused earlier,
        // the tool is never asked, and the expectation of a tool failure below would make no
        // sense.
        ASSERT_TRUE(!toolRefuses || c.ditto == u"ok") << c.label;

        // The engine's path: its checks, then the tool.
        const QString outcome = messageOf([&] { qv::test::runTask(extractor.extractWithDitto(archive, staged, runner)); });
        if (toolRefuses) {
            EXPECT_TRUE(outcome.startsWith("Command failed with exit 1: ditto: ")) << c.label << ": " << outcome.toStdString();
            EXPECT_FALSE(QFileInfo::exists(staged)) << c.label;
        } else {
            EXPECT_EQ(outcome, c.ditto) << c.label;
        }
        // A comparison needs both paths to accept the archive. Where the portable path refuses it,
        // there is no reference tree to compare with.
        if (outcome == u"ok" && c.portable == u"ok") {
            qv::test::runTask(extractor.extract(archive, portable, "linux"));
            EXPECT_EQ(tree(staged), tree(portable)) << c.label << ": unpacked as the portable path unpacks it";
        }

        // The tool asked directly keeps to the same checks.
        const platform::ToolResult result =
            qv::test::runTask(tools.run({"/usr/bin/ditto", {"-x", "-k", archive, direct}}));
        const bool refused = c.ditto != u"ok" || toolRefuses;
        EXPECT_EQ(result.exitStatus, refused ? 1 : 0) << c.label;
        if (refused) {
            // For a refusal by the checks, the tool must give the same message behind its "ditto:
            // " prefix. For the tool's own refusals only the prefix is compared.
            EXPECT_TRUE(QString::fromUtf8(result.standardError).startsWith("ditto: " + (toolRefuses ? QString() : c.ditto)))
                << c.label << ": " << result.standardError.toStdString();
            EXPECT_FALSE(QFileInfo::exists(direct)) << c.label << ": nothing is written on a refusal";
        }
    }
    EXPECT_EQ(extractionLeftovers(), QStringList());
}

// The bundle holds a chain of links: Kit points to Versions/Current/Kit, and Current points to A.
// They must arrive as links, since following them while unpacking would leave copies in their
// place.
TEST_F(ZipExtractionTest, TheSimulatedDittoKeepsABundlesLinksAndModes)
{
    const QString archive =
        write("app.zip", zf::detail::bundle()
                             .add(zf::directory("App.app/Contents/Frameworks/Kit.framework/Versions/A/"))
                             .add(zf::file("App.app/Contents/Frameworks/Kit.framework/Versions/A/Kit", "lib", 0755))
                             .add(zf::symbolicLink("App.app/Contents/Frameworks/Kit.framework/Versions/Current", "A"))
                             .add(zf::symbolicLink("App.app/Contents/Frameworks/Kit.framework/Kit", "Versions/Current/Kit"))
                             .bytes());
    const QString stage = dir.filePath("stage");
    ASSERT_TRUE(QDir().mkpath(stage));
    write("stage/.updrover_artifact.zip", "kept");

    platform::SimulatedSystemTools tools;
    installSimulatedDitto(tools);
    SystemToolProcessRunner runner(tools);
    qv::test::runTask(extractor.extractWithDitto(archive, stage, runner));

    // Each link is shown with one step resolved, so Kit is listed with a path through Current and
    // not with the final file under A.
    EXPECT_EQ(tree(stage), QStringList({
                               "d 755 App.app",
                               "d 755 App.app/Contents",
                               "d 755 App.app/Contents/Frameworks",
                               "d 755 App.app/Contents/Frameworks/Kit.framework",
                               "d 755 App.app/Contents/Frameworks/Kit.framework/Versions",
                               "d 755 App.app/Contents/Frameworks/Kit.framework/Versions/A",
                               "d 755 App.app/Contents/MacOS",
                               "f 644 .updrover_artifact.zip",
                               "f 644 App.app/Contents/Info.plist",
                               "f 755 App.app/Contents/Frameworks/Kit.framework/Versions/A/Kit",
                               "f 755 App.app/Contents/MacOS/App",
                               "l App.app/Contents/Frameworks/Kit.framework/Kit -> "
                                   + stage + "/App.app/Contents/Frameworks/Kit.framework/Versions/Current/Kit",
                               "l App.app/Contents/Frameworks/Kit.framework/Versions/Current -> "
                                   + stage + "/App.app/Contents/Frameworks/Kit.framework/Versions/A",
                           }));
    // Opening the outer Kit follows both links, so reading "lib" proves that the chain leads to
    // the real file.
    EXPECT_EQ(contentOf(stage + "/App.app/Contents/Frameworks/Kit.framework/Kit"), "lib");
    EXPECT_EQ(QFileInfo(stage + "/App.app/Contents/Frameworks/Kit.framework/Versions/Current").symLinkTarget(),
              stage + "/App.app/Contents/Frameworks/Kit.framework/Versions/A");
    EXPECT_EQ(extractionLeftovers(), QStringList());
}

// ditto names the system's reason when it cannot write: a full disk and a folder it may
// not write are the update's own failures, whatever else it says is the tool's.
TEST_F(ZipExtractionTest, DittoThatCannotWriteIsToldAsAFullDiskOrAnUnwritableFolder)
{
    // Neither this folder nor its parent is created. The disk-space message names the destination
    // itself, while the message about an unwritable folder names the temporary folder, which does
    // exist.
    const QString destination = dir.filePath("stages/updrover_stage_x");
    const struct {
        const char *said;
        QString described;
    } rows[] = {
        {"ditto: /stages/updrover_stage_x/App.app/Contents/MacOS/App: No space left on device\n",
         "There is not enough disk space for the update. (path: " + destination + ")"},
        {"ditto: /stages/updrover_stage_x/App.app: Disk quota exceeded\n",
         "There is not enough disk space for the update. (path: " + destination + ")"},
        {"ditto: /stages/updrover_stage_x/App.app: Read-only file system\n",
         "The folder for the update's files cannot be written by this user. (path: " + dir.path() + ")"},
        {"ditto: /stages/updrover_stage_x/App.app: Permission denied\n",
         "The folder for the update's files cannot be written by this user. (path: " + dir.path() + ")"},
        {"ditto: Couldn't read PKZip signature\n",
         "Command failed with exit 1: ditto: Couldn't read PKZip signature\n (command: /usr/bin/ditto -x -k "
             + dir.filePath("a.zip") + " " + destination + ")"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.said);
        test::ScriptedToolProcessRunner runner;
        // The fields are exit code, standard output and standard error. The exit code is 1 in each
        // row, so the text alone decides how the failure is described.
        runner.answers.append(ToolProcessResult{1, {}, QString::fromUtf8(row.said)});
        // Holds the exception beyond the catch block, so that it can be described and compared
        // outside it. Catching everything lets the description receive whatever type was thrown.
        std::exception_ptr failure;
        try {
            qv::test::runTask(runDittoExtractZip(runner, dir.filePath("a.zip"), destination));
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(describeUpdateError(failure), row.described);
    }
}

TEST_F(ZipExtractionTest, TheSimulatedDittoAnswersOnlyTheUnpackingItKnows)
{
    platform::SimulatedSystemTools tools;
    installSimulatedDitto(tools);
    // Two paths without -x -k ask for a plain copy. That is answered with exit 2, which sets it
    // apart from the exit 1 of an unpacking that failed.
    const platform::ToolResult copy = qv::test::runTask(tools.run({"/usr/bin/ditto", {dir.filePath("a"), dir.filePath("b")}}));
    EXPECT_EQ(copy.exitStatus, 2);
    EXPECT_EQ(copy.standardError, "ditto: usage not simulated\n");
    const platform::ToolResult missing =
        qv::test::runTask(tools.run({"/usr/bin/ditto", {"-x", "-k", dir.filePath("missing.zip"), dir.filePath("out")}}));
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("out")));
}

// The portable path refuses both platform values in the loop before it creates the destination,
// and names the tool to use instead.
TEST_F(ZipExtractionTest, MacOSBundlesAreLeftToDitto)
{
    const QString archive = write("app.zip", zf::Builder().add(zf::file("App.app/x")).bytes());
    for (const QString platform : {"macos", ""}) {
        try {
            qv::test::runTask(extractor.extract(archive, dir.filePath("stage"), platform));
            // Without this line a call that does not throw would pass unnoticed, because the check
            // on the message runs only inside the catch.
            ADD_FAILURE() << "extracted on " << platform.toStdString();
        } catch (const UpdateUnsupportedError &error) {
            EXPECT_EQ(error.message(), "macOS app zips must be extracted with /usr/bin/ditto.");
        }
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("stage")));
}

TEST_F(ZipExtractionTest, DittoRunsByAbsolutePathAndItsFailureNamesTheCommand)
{
    const QString archive = write("app.zip", zf::Builder().add(zf::symbolicLink("App.app/Current", "A")).bytes());
    const QString stage = dir.filePath("stage");

    ScriptedToolProcessRunner runner;
    qv::test::runTask(extractor.extractWithDitto(archive, stage, runner));
    const QList<ScriptedToolProcessRunner::Call> expected{{"/usr/bin/ditto", {"-x", "-k", archive, stage}}};
    // Comparing the whole list also shows that there was a single call. The archive comes before
    // the destination in ditto's arguments.
    EXPECT_EQ(runner.calls, expected);

    // Exit code 3, then standard output, then standard error. The expected "err: out" shows that
    // the message puts standard error first and joins the two without a separator.
    runner.answers.append({3, "out", "err: "});
    try {
        qv::test::runTask(extractor.extractWithDitto(archive, stage, runner));
        ADD_FAILURE() << "a failing ditto passed";
    } catch (const UpdateProcessError &error) {
        EXPECT_EQ(error.message(), "Command failed with exit 3: err: out");
        // The error carries the command in separate fields and not in its message, so a caller can
        // add it when describing the failure.
        EXPECT_EQ(error.executable(), "/usr/bin/ditto");
        EXPECT_EQ(error.arguments(), QStringList({"-x", "-k", archive, stage}));
    }
}

// The destination is itself a link to a real folder. Both paths must refuse it, the second one
// before ditto is started, and the folder behind the link must stay empty.
TEST_F(ZipExtractionTest, NothingIsWrittenThroughALinkedDestination)
{
    const QString archive = write("app.zip", zf::Builder().add(zf::file("payload")).bytes());
    const QString elsewhere = dir.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QString stage = dir.filePath("stage");
    ASSERT_TRUE(QFile::link(elsewhere, stage));

    EXPECT_EQ(messageOf([&] { qv::test::runTask(extractor.extract(archive, stage, "linux")); }),
              "ZIP extraction destination must be a real directory");
    ScriptedToolProcessRunner runner;
    EXPECT_EQ(messageOf([&] { qv::test::runTask(extractor.extractWithDitto(archive, stage, runner)); }),
              "ZIP extraction destination must be a real directory");
    EXPECT_TRUE(runner.calls.isEmpty());
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// The name is joined to the stage folder, so it must not be able to lead elsewhere: separators of
// both kinds and ".." are refused. The suffix is compared with case, so ".App" fails, and a
// trailing space is not trimmed away. A space inside the name is allowed.
TEST_F(ZipExtractionTest, TheDescriptorsAppNameMustBeOnePlainBundleName)
{
    const struct {
        QString appName;
        QString result;
    } cases[] = {
        {"Quorvane.app", "/stage/Quorvane.app"},
        {"My App.app", "/stage/My App.app"},
        {"../Quorvane.app", "!"},
        {"/Applications/Quorvane.app", "!"},
        {"Sub/Quorvane.app", "!"},
        {"..\\Quorvane.app", "!"},
        {"Quorvane.App", "!"},
        {"Quorvane.app ", "!"},
        {"Quorvane", "!"},
        {"", "!"},
        {"..", "!"},
    };
    for (const auto &c : cases) {
        QString result;
        try {
            result = stagedMacOSAppPath("/stage", c.appName);
        } catch (const UpdateFormatError &error) {
            // The message is checked here because "!" alone would hide which rule raised the
            // error.
            EXPECT_EQ(error.message(), "release.json appName must be a simple .app name.");
            result = "!";
        }
        EXPECT_EQ(result, c.result) << c.appName.toStdString();
    }
}

TEST_F(ZipExtractionTest, PreflightReadsMetadataOnlyAndReportsUnreadableFiles)
{
    EXPECT_TRUE(messageOf([&] {
                    qv::test::runTask(extractor.preflight(dir.filePath("missing.zip")));
                }).startsWith("Unable to read ZIP metadata: "));

    // The limit is inclusive, and the asynchronous preflight reads the same records as the
    // synchronous one across its event-loop turns.
    zf::Builder full;
    // Base 36 gives short names that are all different: the last one, 99999, becomes "255r". The
    // entries are empty, so the test is about their number and not their size.
    for (int i = 0; i < 100000; ++i) {
        full.add(zf::file(QByteArray::number(i, 36), {}));
    }
    const QByteArray bytes = full.bytes();
    const QString archive = write("full.zip", bytes);
    // Reading this many records takes many event-loop turns, hence the explicit 60 seconds. The
    // last record's name, checked below, shows that the list is complete and in archive order.
    const QList<ZipCentralRecord> records = qv::test::runTask(extractor.preflight(archive, true), std::chrono::seconds(60));
    ASSERT_EQ(records.size(), 100000);
    EXPECT_EQ(records.last().normalizedName, QString::number(99999, 36));

    // QBuffer needs a pointer to a byte array it may modify, which the const original cannot give.
    // The copy has to outlive the buffer.
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    // The same 100000 entries that pass above are refused when the limit is one lower, which fixes
    // the boundary from both sides.
    EXPECT_EQ(messageOf([&] { preflightZipMetadata(buffer, 1, 1, true, 99999); }),
              "ZIP contains 100000 entries; limit is 99999.");
}

} // namespace
} // namespace qv::updrover

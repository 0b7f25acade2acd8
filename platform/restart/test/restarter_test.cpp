#include "platform/restart/mac_application_restarter.h"
#include "platform/restart/restart_steps.h"

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace {

using namespace qv::platform;
using Code = MacApplicationRestartError::Code;
using namespace std::chrono_literals;

std::string selfPath()
{
    return MacApplicationRestarter::mainExecutableURL()->toLocalFile().toStdString();
}

std::vector<std::string> environment()
{
    std::vector<std::string> entries;
    for (char **entry = environ; *entry; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

// Sets variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    void set(const char *name, const std::string &value)
    {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char *name)
    {
        remember(name);
        ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        for (const auto &[name, value] : _saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    void remember(const char *name)
    {
        if (!_saved.count(name)) {
            const char *value = std::getenv(name);
            _saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    std::map<std::string, std::optional<std::string>> _saved;
};

// Both ends close-on-exec; `childEnd` is handed to a child by clearing it there.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (read >= 0) {
            ::close(std::exchange(read, -1));
        }
    }
    void closeWrite()
    {
        if (write >= 0) {
            ::close(std::exchange(write, -1));
        }
    }
};

// Starts the test executable (or a copy of it at `path`) in a probe role.
pid_t spawnProbe(const std::string &path, const std::map<std::string, std::string> &variables,
                 const std::vector<int> &inherited = {})
{
    std::vector<std::string> entries;
    for (const std::string &entry : environment()) {
        if (entry.rfind("QV_RESTART_PROBE_", 0) == 0 || entry.rfind("UPDROVER_", 0) == 0) {
            continue;
        }
        entries.push_back(entry);
    }
    for (const auto &[name, value] : variables) {
        entries.push_back(name + "=" + value);
    }
    std::vector<char *> envp;
    for (std::string &entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    for (const int fd : inherited) {
        ::fcntl(fd, F_SETFD, 0);
    }
    std::string program = path;
    char *argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data());
    for (const int fd : inherited) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return error == 0 ? pid : -1;
}

// The exit status, or 128 + the signal that ended it.
int waitForExit(pid_t pid)
{
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The relaunched copy, once its old process is gone, is this test's child.
pid_t waitForAnyChild(int &exitStatus)
{
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(-1, &status, 0);
    } while (got < 0 && errno == EINTR);
    exitStatus = got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return got;
}

bool noChildLeft()
{
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

std::vector<std::string> readLines(const std::string &path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string join(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &line : lines) {
        all += line + "\n";
    }
    return all;
}

class RestarterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(noChildLeft()) << "a child of an earlier test is still around";
    }
    std::string path(const char *name) const { return _dir.filePath(QString::fromUtf8(name)).toStdString(); }
    std::string report() const { return path("report.txt"); }

    // A copy of this executable at `relative` inside the test folder.
    std::string installedCopy(const std::string &relative) const
    {
        const std::string target = path(relative.c_str());
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::filesystem::copy_file(selfPath(), target);
        return target;
    }

    QTemporaryDir _dir;
};

// ---------------------------------------------------------------- the copy's side

TEST(StrictDescriptor, AcceptsOnlyPlainAsciiDigitsAboveTheStandardDescriptorsWithin32Bits)
{
    struct Case {
        const char *text;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"3", 3},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"1", std::nullopt},
        {"2", std::nullopt},
        {"+7", std::nullopt},
        {"-7", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt}, // an Arabic-Indic digit three
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(strictDescriptor(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST_F(RestarterTest, ANormalStartGoesOnAtOnceAndChangesNothing)
{
    ScopedEnvironment env;
    env.unset(kRestartLifetimeVariable);
    env.unset(kRestartReadyVariable);
    env.set(kRestartReexecVariable, "1");
    const std::vector<std::string> before = environment();
    EXPECT_TRUE(MacApplicationRestarter::awaitRestartParentExitIfRequested());
    EXPECT_EQ(environment(), before);
}

TEST_F(RestarterTest, AnInvalidHandOffFailsAtOnceAndIsGoneForTheNextCall)
{
    Pipe first;
    Pipe second;
    QFile regular(QString::fromStdString(path("regular")));
    ASSERT_TRUE(regular.open(QIODevice::WriteOnly));
    regular.close();
    const int regularFd = ::open(path("regular").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(regularFd, 3);

    struct Case {
        const char *name;
        std::optional<std::string> lifetime;
        std::optional<std::string> ready;
    };
    const Case cases[] = {
        {"only the ready variable", std::nullopt, std::to_string(first.write)},
        {"only the lifetime variable", std::to_string(first.read), std::nullopt},
        {"a descriptor with a sign", "+" + std::to_string(first.read), std::to_string(first.write)},
        {"an empty descriptor", std::to_string(first.read), ""},
        {"standard error", std::to_string(first.read), "2"},
        {"the same descriptor twice", std::to_string(first.read), std::to_string(first.read)},
        {"a lifetime descriptor that is a regular file", std::to_string(regularFd), std::to_string(first.write)},
        {"a readiness descriptor opened for reading", std::to_string(first.read), std::to_string(second.read)},
        {"a lifetime descriptor opened for writing", std::to_string(second.write), std::to_string(first.write)},
        {"descriptors that are not open", "900", "901"},
    };
    for (const Case &c : cases) {
        ScopedEnvironment env;
        c.lifetime ? env.set(kRestartLifetimeVariable, *c.lifetime) : env.unset(kRestartLifetimeVariable);
        c.ready ? env.set(kRestartReadyVariable, *c.ready) : env.unset(kRestartReadyVariable);
        EXPECT_FALSE(MacApplicationRestarter::awaitRestartParentExitIfRequested()) << c.name;
        EXPECT_EQ(std::getenv(kRestartLifetimeVariable), nullptr) << c.name;
        EXPECT_EQ(std::getenv(kRestartReadyVariable), nullptr) << c.name;
        EXPECT_TRUE(MacApplicationRestarter::awaitRestartParentExitIfRequested()) << c.name << ": second call";
    }
    ::close(regularFd);
}

TEST_F(RestarterTest, ACopyWhoseOldProcessWithdrawsTheRestartEndsWith78WithoutTheRestartMark)
{
    Pipe lifetime;
    Pipe readiness;
    const pid_t copy = spawnProbe(selfPath(),
                                  {{"QV_RESTART_PROBE_ROLE", "copy"},
                                   {"QV_RESTART_PROBE_REPORT", report()},
                                   {kRestartLifetimeVariable, std::to_string(lifetime.read)},
                                   {kRestartReadyVariable, std::to_string(readiness.write)},
                                   {kRestartedVariable, "1"}},
                                  {lifetime.read, readiness.write});
    ASSERT_GT(copy, 0);
    lifetime.closeRead();
    readiness.closeWrite();

    unsigned char proof = 0;
    ASSERT_EQ(::read(readiness.read, &proof, 1), 1);
    EXPECT_EQ(proof, 0x01);
    const char withdraw = 'x';
    ASSERT_EQ(::write(lifetime.write, &withdraw, 1), 1);

    EXPECT_EQ(waitForExit(copy), kRestartHandOffFailedStatus);
    const std::vector<std::string> lines = readLines(report());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("copy await=0 restarted=- ", 0), 0u) << lines[0];
}

TEST_F(RestarterTest, ACopyWhoseOldProcessIsGoneBeforeTheReadinessByteEndsWith78)
{
    Pipe lifetime;
    Pipe readiness;
    // Nobody is left to read the readiness byte.
    readiness.closeRead();
    const pid_t copy = spawnProbe(selfPath(),
                                  {{"QV_RESTART_PROBE_ROLE", "copy"},
                                   {"QV_RESTART_PROBE_REPORT", report()},
                                   {kRestartLifetimeVariable, std::to_string(lifetime.read)},
                                   {kRestartReadyVariable, std::to_string(readiness.write)}},
                                  {lifetime.read, readiness.write});
    ASSERT_GT(copy, 0);
    // A failed write is a failed hand-off, not a death by signal.
    EXPECT_EQ(waitForExit(copy), kRestartHandOffFailedStatus);
    const std::vector<std::string> lines = readLines(report());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("copy await=0 ", 0), 0u) << lines[0];
}

TEST_F(RestarterTest, WaitingForReplacementSeesOnlyAnotherFileAtThePath)
{
    EXPECT_FALSE(waitForReplacement(selfPath(), 100ms)) << "the running file was not replaced";
    EXPECT_FALSE(waitForReplacement(path("missing"), 100ms)) << "no file is no replacement";
    std::filesystem::create_directory(path("folder"));
    EXPECT_FALSE(waitForReplacement(path("folder"), 100ms)) << "a folder is no replacement";
    const std::string other = installedCopy("other");
    EXPECT_TRUE(waitForReplacement(other, 10s));
}

TEST(EnclosingApplicationBundle, OnlyTheMacOSFolderOfAnAppBundleCounts)
{
    struct Case {
        const char *executable;
        std::optional<std::string> bundle;
    };
    const Case cases[] = {
        {"/Applications/Quorvane.app/Contents/MacOS/quorvane", "/Applications/Quorvane.app"},
        {"/a/./Quorvane.app/Contents/x/../MacOS/quorvane", "/a/Quorvane.app"},
        {"/a/Q.app.app/Contents/MacOS/q", "/a/Q.app.app"},
        {"/a/.app/Contents/MacOS/q", std::nullopt},
        {"/a/Quorvane.APP/Contents/MacOS/q", std::nullopt},
        {"/a/Quorvane/Contents/MacOS/q", std::nullopt},
        {"/a/Quorvane.app/contents/MacOS/q", std::nullopt},
        {"/a/Quorvane.app/Contents/macos/q", std::nullopt},
        {"/a/Quorvane.app/MacOS/q", std::nullopt},
        {"/usr/bin/quorvane", std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(enclosingApplicationBundlePath(c.executable), c.bundle) << c.executable;
    }
}

TEST(ReexecPlan, ABundleStartsAfreshAnythingElseRunsAgainWithItsOwnArguments)
{
    const std::string bundled = "/A/Q.app/Contents/MacOS/q";
    EXPECT_EQ(reexecPlan(bundled, {bundled, "--flag"}), (ReexecPlan{bundled, {bundled}}));
    EXPECT_EQ(reexecPlan("/opt/q", {"/opt/q", "--flag"}), (ReexecPlan{"/opt/q", {"/opt/q", "--flag"}}));
    EXPECT_EQ(reexecPlan("/opt/q", {}), (ReexecPlan{"/opt/q", {"/opt/q"}}));
}

TEST_F(RestarterTest, TheRunningExecutablesIdentityIsItsFileAndOnlyExecutableFileRegionsHaveOne)
{
    const auto running = MacExecutableVnodeIdentity::running();
    ASSERT_TRUE(running);
    EXPECT_EQ(running, MacExecutableVnodeIdentity::pathIdentity(selfPath()));
    int onTheStack = 0;
    EXPECT_FALSE(MacExecutableVnodeIdentity::regionIdentity(::getpid(), reinterpret_cast<std::uintptr_t>(&onTheStack)));
    EXPECT_FALSE(MacExecutableVnodeIdentity::regionIdentity(::getpid(), 0));
    EXPECT_FALSE(MacExecutableVnodeIdentity::pathIdentity("/"));
}

// ---------------------------------------------------------------- the old process's side

TEST(RestartEnvironment, TheCopyGetsEverythingButStaleHandOffValuesThenItsOwnInOrder)
{
    ScopedEnvironment env;
    env.set("QV_KEPT", "1");
    env.set(kRestartLifetimeVariable, "40");
    env.set(kRestartReadyVariable, "41");
    env.set(kRestartedVariable, "0");
    env.set(kRestartReexecVariable, "1");
    env.set("UPDROVER_RESTARTED_ELSEWHERE", "kept");

    for (const bool reexec : {false, true}) {
        const std::vector<std::string> copy = DarwinMacApplicationRestartScheduler::childEnvironment(7, 9, reexec);
        std::vector<std::string> expectedTail = {"UPDROVER_RESTART_LIFETIME_FD=7", "UPDROVER_RESTART_READY_FD=9",
                                                 "UPDROVER_RESTARTED=1"};
        if (reexec) {
            expectedTail.push_back("UPDROVER_RESTART_REEXEC=1");
        }
        ASSERT_GE(copy.size(), expectedTail.size());
        EXPECT_EQ(std::vector<std::string>(copy.end() - static_cast<long>(expectedTail.size()), copy.end()), expectedTail);
        const std::vector<std::string> head(copy.begin(), copy.end() - static_cast<long>(expectedTail.size()));
        for (const std::string &entry : head) {
            EXPECT_NE(entry.rfind("UPDROVER_RESTART_", 0) == 0 || entry.rfind("UPDROVER_RESTARTED=", 0) == 0, true) << entry;
        }
        EXPECT_NE(std::find(head.begin(), head.end(), "QV_KEPT=1"), head.end());
        EXPECT_NE(std::find(head.begin(), head.end(), "UPDROVER_RESTARTED_ELSEWHERE=kept"), head.end());
    }
}

TEST_F(RestarterTest, SchedulingFailuresNameTheirCauseAndLeaveNoCopyRunning)
{
    const std::string notExecutable = path("not-executable");
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    const std::string garbage = path("garbage");
    std::ofstream(garbage) << "neither a program nor a script";
    std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);

    struct Case {
        const char *name;
        const char *copyRole;
        QUrl url;
        std::chrono::milliseconds readinessWait;
        Code expected;
    };
    const QUrl self = QUrl::fromLocalFile(QString::fromStdString(selfPath()));
    const Case cases[] = {
        {"a copy that closes its readiness pipe", "copy-close-ready", self, 10s, Code::readinessProofInvalid},
        {"a copy that writes the wrong byte", "copy-wrong-byte", self, 10s, Code::readinessProofInvalid},
        {"a copy that never proves readiness", "copy-silent", self, 300ms, Code::readinessTimedOut},
        {"another program", "copy", QUrl::fromLocalFile(QStringLiteral("/bin/true")), 10s, Code::executableIdentityMismatch},
        {"a web address", "copy", QUrl(QStringLiteral("https://example.invalid/quorvane")), 10s, Code::executableUnavailable},
        {"a relative path", "copy", QUrl::fromLocalFile(QStringLiteral("bin/quorvane")), 10s, Code::executableUnavailable},
        {"a file that may not be executed", "copy", QUrl::fromLocalFile(QString::fromStdString(notExecutable)), 10s,
         Code::executableUnavailable},
        {"a file the system cannot execute", "copy", QUrl::fromLocalFile(QString::fromStdString(garbage)), 10s,
         Code::processCreationFailed},
    };
    for (const Case &c : cases) {
        ScopedEnvironment env;
        env.set("QV_RESTART_PROBE_ROLE", c.copyRole);
        env.set("QV_RESTART_PROBE_REPORT", report());
        try {
            auto reservation = DarwinMacApplicationRestartScheduler::schedule(c.url, false, {10s, c.readinessWait});
            ADD_FAILURE() << c.name << ": scheduled";
        } catch (const MacApplicationRestartError &error) {
            EXPECT_EQ(error.code(), c.expected) << c.name << ": " << error.what();
            EXPECT_STREQ(error.what(), MacApplicationRestartError::message(c.expected)) << c.name;
        }
        EXPECT_TRUE(noChildLeft()) << c.name;
    }
    EXPECT_TRUE(readLines(report()).empty()) << join(readLines(report()));
}

TEST(RestartErrorMessages, EachCaseHasItsSentence)
{
    const std::pair<Code, const char *> cases[] = {
        {Code::executableUnavailable, "The running macOS executable is unavailable."},
        {Code::executableIdentityMismatch, "The macOS restart executable identity changed."},
        {Code::lifetimeBarrierUnavailable, "The macOS restart lifetime barrier is unavailable."},
        {Code::readinessProofUnavailable, "The macOS restart readiness proof is unavailable."},
        {Code::descriptorIsolationUnavailable, "The macOS restart descriptor isolation is unavailable."},
        {Code::processCreationFailed, "The macOS restart process could not be created."},
        {Code::readinessTimedOut, "The macOS restart process did not become ready."},
        {Code::readinessProofInvalid, "The macOS restart readiness proof was invalid."},
    };
    for (const auto &[code, message] : cases) {
        EXPECT_STREQ(MacApplicationRestartError(code).what(), message);
    }
}

TEST_F(RestarterTest, CancellingOrReleasingAnUncommittedReservationKillsTheWaitingCopy)
{
    ScopedEnvironment env;
    env.set("QV_RESTART_PROBE_ROLE", "copy");
    env.set("QV_RESTART_PROBE_REPORT", report());
    const QUrl self = QUrl::fromLocalFile(QString::fromStdString(selfPath()));

    auto cancelled = DarwinMacApplicationRestartScheduler::schedule(self, false);
    EXPECT_FALSE(noChildLeft()) << "the copy waits";
    cancelled->cancel();
    EXPECT_TRUE(noChildLeft());
    cancelled->commit();
    cancelled->cancel();

    auto released = DarwinMacApplicationRestartScheduler::schedule(self, true);
    released.reset();
    EXPECT_TRUE(noChildLeft());
    EXPECT_TRUE(readLines(report()).empty()) << join(readLines(report()));
}

TEST_F(RestarterTest, TheRestarterChecksItsExecutableBeforeScheduling)
{
    std::vector<QUrl> scheduled;
    auto record = [&](const QUrl &url) { scheduled.push_back(url); };
    const std::optional<QUrl> sources[] = {std::nullopt, QUrl(QStringLiteral("https://example.invalid/q")), QUrl()};
    for (const auto &source : sources) {
        MacApplicationRestarter restarter([source] { return source; }, record);
        try {
            restarter.scheduleCurrentApplicationRestart();
            ADD_FAILURE() << "scheduled " << source.value_or(QUrl()).toString().toStdString();
        } catch (const MacApplicationRestartError &error) {
            EXPECT_EQ(error.code(), Code::executableUnavailable);
        }
    }
    const QUrl good = QUrl::fromLocalFile(QStringLiteral("/opt/quorvane"));
    MacApplicationRestarter restarter([good] { return good; }, record);
    restarter.scheduleCurrentApplicationRestart();
    EXPECT_EQ(scheduled, std::vector<QUrl>{good});
}

// ---------------------------------------------------------------- both sides, real processes

TEST_F(RestarterTest, APlainRestartTakesOverWithTheRestartMarkOnceTheOldProcessHasExited)
{
    const pid_t old = spawnProbe(selfPath(), {{"QV_RESTART_PROBE_ROLE", "old"},
                                              {"QV_RESTART_PROBE_MODE", "plain"},
                                              {"QV_RESTART_PROBE_REPORT", report()}});
    ASSERT_GT(old, 0);
    EXPECT_EQ(waitForExit(old), 0);
    int copyStatus = -1;
    ASSERT_GT(waitForAnyChild(copyStatus), 0);
    EXPECT_EQ(copyStatus, 0);
    const std::vector<std::string> lines = readLines(report());
    ASSERT_EQ(lines.size(), 2u) << join(lines);
    EXPECT_EQ(lines[0], "old scheduled");
    EXPECT_EQ(lines[1].rfind("copy await=1 restarted=1 reexec=- ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" args=" + selfPath()), std::string::npos) << "the copy gets its path alone: " << lines[1];
}

TEST_F(RestarterTest, AnOldProcessThatDiesBeforeCommittingStillHandsOver)
{
    const pid_t old = spawnProbe(selfPath(), {{"QV_RESTART_PROBE_ROLE", "old"},
                                              {"QV_RESTART_PROBE_MODE", "plain-crash"},
                                              {"QV_RESTART_PROBE_REPORT", report()}});
    ASSERT_GT(old, 0);
    EXPECT_EQ(waitForExit(old), 3);
    int copyStatus = -1;
    ASSERT_GT(waitForAnyChild(copyStatus), 0);
    EXPECT_EQ(copyStatus, 0);
    const std::vector<std::string> lines = readLines(report());
    ASSERT_EQ(lines.size(), 2u) << join(lines);
    EXPECT_EQ(lines[1].rfind("copy await=1 restarted=1 ", 0), 0u) << lines[1];
}

TEST_F(RestarterTest, AnInstallRestartStartsTheReplacedBundleExecutableAndIgnoresACancelAfterCommit)
{
    const std::string executable = installedCopy("Quorvane.app/Contents/MacOS/quorvane");
    const pid_t old = spawnProbe(executable, {{"QV_RESTART_PROBE_ROLE", "old"},
                                              {"QV_RESTART_PROBE_MODE", "install-cancel-after-commit"},
                                              {"QV_RESTART_PROBE_REPLACE", "1"},
                                              {"QV_RESTART_PROBE_REPORT", report()}});
    ASSERT_GT(old, 0);
    EXPECT_EQ(waitForExit(old), 0);
    int copyStatus = -1;
    ASSERT_GT(waitForAnyChild(copyStatus), 0);
    EXPECT_EQ(copyStatus, 0);

    const auto replacement = MacExecutableVnodeIdentity::pathIdentity(executable);
    ASSERT_TRUE(replacement);
    const std::vector<std::string> lines = readLines(report());
    ASSERT_EQ(lines.size(), 2u) << join(lines);
    EXPECT_EQ(lines[0], "old scheduled");
    // Only the new version reports: the copy replaced itself with it.
    EXPECT_EQ(lines[1], "copy await=1 restarted=1 reexec=- serial=" + std::to_string(replacement->fileSerial)
                            + " args=" + executable);
}

// An install that never replaced the executable (rolled back, or its helper ended): the
// copy waits out the replacement time and then starts as the installed version.
TEST_F(RestarterTest, AnInstallRestartWithoutReplacementStartsTheInstalledVersion)
{
    const std::string executable = installedCopy("Quorvane.app/Contents/MacOS/quorvane");
    const auto installed = MacExecutableVnodeIdentity::pathIdentity(executable);
    ASSERT_TRUE(installed);
    const pid_t old = spawnProbe(executable, {{"QV_RESTART_PROBE_ROLE", "old"},
                                              {"QV_RESTART_PROBE_MODE", "install"},
                                              {"QV_RESTART_PROBE_REPORT", report()}});
    ASSERT_GT(old, 0);
    EXPECT_EQ(waitForExit(old), 0);
    int copyStatus = -1;
    ASSERT_GT(waitForAnyChild(copyStatus), 0);
    EXPECT_EQ(copyStatus, 0);
    const std::vector<std::string> lines = readLines(report());
    ASSERT_EQ(lines.size(), 2u) << join(lines);
    EXPECT_EQ(lines[1], "copy await=1 restarted=1 reexec=- serial=" + std::to_string(installed->fileSerial)
                            + " args=" + executable);
}

TEST_F(RestarterTest, AnExecutableReplacedBeforeTheSpawnIsRefusedAndItsCopyKilled)
{
    const std::string executable = installedCopy("bin/quorvane");
    const pid_t old = spawnProbe(executable, {{"QV_RESTART_PROBE_ROLE", "old"},
                                              {"QV_RESTART_PROBE_MODE", "replace-then-plain"},
                                              {"QV_RESTART_PROBE_REPORT", report()}});
    ASSERT_GT(old, 0);
    EXPECT_EQ(waitForExit(old), 0);
    EXPECT_TRUE(noChildLeft());
    const std::vector<std::string> lines = readLines(report());
    ASSERT_EQ(lines.size(), 1u) << join(lines);
    EXPECT_EQ(lines[0], "old error The macOS restart executable identity changed.");
}

} // namespace

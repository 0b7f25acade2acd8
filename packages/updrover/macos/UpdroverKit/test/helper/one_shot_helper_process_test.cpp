/*
 * Runs the one-shot launcher, the endpoint authenticator and the packaged transport against a real
 * child process. A fake helper is copied into a temporary bundle, signed with a key made for the
 * test and told through a JSON script what to read, write or do. A test writes the script, then
 * launches directly or through the transport, and afterwards reads what the child logged. The
 * child logs in its own time, so tests wait for the expected number of entries before looking at
 * them. The installer and the exchange are fakes; process handling and the checks on the running
 * child use the Linux /proc tree.
 */
#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/macos/UpdroverKit/mac_one_shot_process.h"
#include "packages/updrover/macos/UpdroverKit/packaged_mac_install_helper_transport.h"
#include "packages/updrover/macos/UpdroverKit/test/helper/helper_test_fakes.h"
#include "platform/code_signing/sim/code_signature_writer.h"
#include "platform/code_signing/sim/signature_record_code_signing.h"
#include "platform/process_info/real/proc_process_info.h"
#include "testkit/testkit.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace qv::updroverkit::test {
namespace {

using namespace std::chrono_literals;

// Serves both as the identifier the helper is signed with and as the configured service ID. The
// requirement below repeats it as text, along with the team that install() signs with, so all of
// them must change together.
const QString serviceID = QStringLiteral("com.quorvane.install-helper");
const QString requirement =
    QStringLiteral(R"(identifier "com.quorvane.install-helper" and anchor trusted and certificate leaf[subject.OU] = "QUORVANE1")");

// The scriptable helper program, copied into a bundle and signed as the genuine helper,
// started as a real child.
class HelperProcessFixture : public ::testing::Test {
protected:
    // The directory must exist before the helper is copied into it. The environment variable holds
    // only the path of the script, so script() can rewrite that file later and the next child
    // picks it up.
    void SetUp() override
    {
        _savedScript = qgetenv("UPDROVER_FAKE_HELPER_SCRIPT");
        QDir().mkpath(dir.path() + "/Quorvane.app/Contents/Helpers");
        install(helperPath(), serviceID);
        qputenv("UPDROVER_FAKE_HELPER_SCRIPT", QFile::encodeName(scriptPath()));
    }
    void TearDown() override { qputenv("UPDROVER_FAKE_HELPER_SCRIPT", _savedScript); }

    // Also used to replace a helper in the middle of a test. QFile::copy does not overwrite, so
    // the old file is removed first; on Linux a child still running from it keeps the removed
    // file.
    void install(const QString &path, const QString &identifier)
    {
        QFile::remove(path);
        // A failed assertion returns from install() only, so the calling test carries on with the
        // failure recorded.
        ASSERT_TRUE(QFile::copy(UPDROVER_FAKE_INSTALL_HELPER, path));
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Signed with the fixture's own anchor, the one whose trust root codeSigning is built
        // from.
        platform::CodeSignatureWriter::signFile(path, {identifier, "QUORVANE1", std::nullopt, std::nullopt}, anchor);
    }

    QString helperPath() const { return dir.path() + "/Quorvane.app/Contents/Helpers/UpdroverInstallHelper"; }
    QUrl helperURL() const { return QUrl::fromLocalFile(helperPath()); }
    QString scriptPath() const { return dir.path() + "/script.json"; }
    QString logPath() const { return dir.path() + "/helper.log"; }
    // Computed from the file as it is now, so the value follows a helper that install() has
    // replaced.
    QString identity() const
    {
        QFile file(helperPath());
        file.open(QIODevice::ReadOnly);
        return HelperSHA256::hex(file.readAll());
    }

    // Call this before launching. It removes the old log as well, so entry counts start again from
    // zero for the next child.
    void script(const QJsonArray &steps)
    {
        QFile::remove(logPath());
        QFile file(scriptPath());
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(QJsonObject{{"log", logPath()}, {"steps", steps}}).toJson());
    }

    // What the child logged: its arguments and the frames it read.
    QList<QJsonObject> helperLog() const
    {
        QList<QJsonObject> entries;
        QFile file(logPath());
        // With no log file the list is empty, which is how a test shows that no child got as far
        // as logging.
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                // Splitting after the final newline leaves an empty last piece, which is not an
                // entry.
                if (!line.isEmpty()) {
                    entries.append(QJsonDocument::fromJson(line).object());
                }
            }
        }
        return entries;
    }

    // Builds the configuration from valid defaults plus changes. A null value removes the key,
    // while an empty string stays in the map, so "missing" and "empty" can be tested as separate
    // cases.
    QVariantMap info(const QVariantMap &changes = {}) const
    {
        QVariantMap map{{"UpdroverInstallHelperServiceID", serviceID},
                        {"UpdroverInstallHelperRequirement", requirement},
                        {"UpdroverInstallPolicyID", "com.quorvane.install-policy"}};
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (it.value().isNull()) {
                map.remove(it.key());
            } else {
                map.insert(it.key(), it.value());
            }
        }
        return map;
    }

    std::shared_ptr<SystemMacOneShotEndpointAuthenticator> authenticator(const QVariantMap &changes = {}) const
    {
        return std::make_shared<SystemMacOneShotEndpointAuthenticator>(info(changes), codeSigning, processes);
    }

    // Each call gives a transport that has no child yet, so steps that belong to one child must
    // share one transport. The authenticator uses the valid configuration.
    std::shared_ptr<PackagedMacInstallHelperTransport> transport()
    {
        return std::make_shared<PackagedMacInstallHelperTransport>(
            helperURL(), QStringLiteral("com.quorvane.install-policy"), launcher, authenticator(), installer, exchange,
            [](const QByteArray &) { return false; }, false, 3, [] {}, 150, [] {});
    }

    QTemporaryDir dir;
    // Members are initialised in declaration order: codeSigning needs the anchor and processes,
    // and both fakes need the timeline, so these have to stay above their users.
    platform::CodeSigningAnchorKey anchor = platform::CodeSigningAnchorKey::generate("quorvane-local");
    std::shared_ptr<platform::ProcProcessInfo> processes = std::make_shared<platform::ProcProcessInfo>();
    std::shared_ptr<platform::SignatureRecordCodeSigning> codeSigning = std::make_shared<platform::SignatureRecordCodeSigning>(
        platform::CodeSigningTrustRoot::fromDocument(anchor.trustRootDocument()), processes);
    // Ample for a child starting on a loaded machine (or under the sanitizers); only the
    // child that never answers waits it out.
    std::shared_ptr<ProcessMacOneShotProcessLauncher> launcher = std::make_shared<ProcessMacOneShotProcessLauncher>(10s);
    Timeline timeline = std::make_shared<QStringList>();
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>(timeline);
    std::shared_ptr<FakeExchange> exchange = std::make_shared<FakeExchange>(timeline);

private:
    QByteArray _savedScript;
};

QJsonObject read() { return {{"read", true}}; }
// The child adds the frame header itself, so the payload here is only the content. Tests that need
// a broken header use writeHex, which sends bare bytes.
QJsonObject write(const QByteArray &payload) { return {{"write", QString::fromUtf8(payload)}}; }

// Tells a child that has ended but is not yet reaped from one that still runs or is gone. For a
// process that is gone there is no stat file and the answer is false.
bool isZombie(std::int32_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    // The state follows the program name, which stands in parentheses and may contain some itself,
    // so the search is for the last one. In "42 (a) b) Z 1" that is at index 8, and two further on
    // is the Z.
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

TEST_F(HelperProcessFixture, AuthenticatingTheHelperFileAndItsChild)
{
    // Without a process ID only the file is checked.
    EXPECT_EQ(authenticator()->authenticate(helperURL(), std::nullopt), identity());

    // The child waits for a frame that is never sent, which keeps it alive while it is being
    // authenticated.
    script({read()});
    const auto child = launcher->launch(helperURL(), {"--one-shot-recovery"});
    EXPECT_EQ(authenticator()->authenticate(helperURL(), child->processIdentifier()), identity());
    // Reached through a link to the same file, the child is the same helper.
    const QString link = dir.path() + "/link";
    QFile::link(helperPath(), link);
    EXPECT_EQ(authenticator()->authenticate(QUrl::fromLocalFile(link), child->processIdentifier()), identity());

    // A copy of the helper elsewhere, running, is not the helper of this bundle.
    const QString copy = dir.path() + "/UpdroverInstallHelper";
    // The copy carries the same identifier and is signed with the same key, so where it runs from
    // is what sets it apart.
    install(copy, serviceID);
    const auto copied = launcher->launch(QUrl::fromLocalFile(copy), {"--one-shot-recovery"});

    struct Case {
        const char *name;
        QVariantMap changes;
        QUrl executable;
        std::optional<std::int32_t> process;
    };
    // Each case departs from an accepted setup in one respect. The configuration cases pass no
    // process, so the file check alone has to refuse them; the process cases keep the valid
    // configuration.
    const QList<Case> refused{
        {"no requirement", {{"UpdroverInstallHelperRequirement", QVariant()}}, helperURL(), std::nullopt},
        {"empty requirement", {{"UpdroverInstallHelperRequirement", ""}}, helperURL(), std::nullopt},
        {"requirement that does not compile", {{"UpdroverInstallHelperRequirement", "anything goes"}}, helperURL(), std::nullopt},
        {"requirement not satisfied", {{"UpdroverInstallHelperRequirement", R"(identifier "com.quorvane.other")"}}, helperURL(),
         std::nullopt},
        {"another signing identifier configured", {{"UpdroverInstallHelperServiceID", "com.quorvane.other"}}, helperURL(),
         std::nullopt},
        {"no service identifier", {{"UpdroverInstallHelperServiceID", QVariant()}}, helperURL(), std::nullopt},
        {"process 0", {}, helperURL(), 0},
        {"process -1", {}, helperURL(), -1},
        {"this process is not the helper", {}, helperURL(), std::int32_t(::getpid())},
        {"a copy running elsewhere", {}, helperURL(), copied->processIdentifier()},
        {"no such file", {}, QUrl::fromLocalFile(dir.path() + "/missing"), std::nullopt},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        // The authenticator is created inside the lambda, so a refusal counts whether it comes
        // from construction or from the check.
        EXPECT_EQ(clientOutcome([&] { authenticator(c.changes)->authenticate(c.executable, c.process); }), "endpointUnavailable");
    }

    // Signed with another identifier, the helper fails even though the requirement is
    // only about the anchor and team.
    install(helperPath(), QStringLiteral("com.quorvane.other"));
    const QVariantMap loose{{"UpdroverInstallHelperRequirement", R"(anchor trusted and certificate leaf[subject.OU] = "QUORVANE1")"}};
    EXPECT_EQ(clientOutcome([&] { authenticator(loose)->authenticate(helperURL(), std::nullopt); }), "endpointUnavailable");
}

TEST_F(HelperProcessFixture, AServiceChildReservesAndCommits)
{
    // One child serves both exchanges: two reads, each followed by a reply. The commit is answered
    // with the same reply as the prepare.
    script({read(), write(reservationReply(transactionID, identity())), read(),
            write(reservationReply(transactionID, identity()))});
    // Kept in a variable because the commit has to reach the child that the prepare started.
    const auto subject = transport();
    const InstallReservationResponseV1 reservation = subject->prepareInstall("{\"request\":true}", transactionID);
    EXPECT_EQ(reservation.helperEndpointIdentitySHA256, identity());
    const InstallTransactionStatus status = subject->commitAfterExit(transactionID, readyToken);
    EXPECT_EQ(status.state, InstallTransactionState::commitAccepted);

    // Three entries are the arguments and two frames. A second child would have logged its
    // arguments too.
    ASSERT_TRUE(qv::test::pumpUntil([&] { return helperLog().size() == 3; }));
    const QList<QJsonObject> log = helperLog();
    EXPECT_EQ(log[0].value("argv").toArray(), QJsonArray{"--one-shot-service"});
    EXPECT_EQ(log[1].value("frame").toString(), "{\"request\":true}");
    EXPECT_TRUE(log[2].value("frame").toString().contains("\"operation\":\"commitAfterExit\""));
}

TEST_F(HelperProcessFixture, ARecoveryChildAnswersAQuery)
{
    script({read(), write(statusReply("commitAccepted", "recoveryRequired"))});
    const auto outcome = transport()->queryTransaction(transactionID, MacPrivilegedEndpointPolicy::refresh);
    ASSERT_TRUE(outcome.isSuccess());
    EXPECT_EQ(outcome.value().state, InstallTransactionState::commitAccepted);
    // statusReply is not told the digest of this helper, so the identity in the outcome has to
    // come from the transport's side.
    EXPECT_EQ(outcome.value().helperEndpointIdentitySHA256, identity());
    ASSERT_TRUE(qv::test::pumpUntil([&] { return helperLog().size() == 2; }));
    EXPECT_EQ(helperLog()[0].value("argv").toArray(), QJsonArray{"--one-shot-recovery"});
    // Compared as exact text: keys in alphabetical order, no spaces, and the version as a number.
    EXPECT_EQ(helperLog()[1].value("frame").toString(),
              R"({"operation":"queryTransaction","policyId":"com.quorvane.install-policy","protocolVersion":1,)"
              R"("transactionId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"})");
}

// What a prepare ends with when the child misbehaves; none of it may hang or end the
// test program.
TEST_F(HelperProcessFixture, MisbehavingChildren)
{
    const QByteArray good = reservationReply(transactionID, identity());
    // One added space leaves the JSON equal in meaning but not in bytes, and that is enough to be
    // refused.
    QByteArray spaced = good;
    spaced.replace("\"protocolVersion\":1", "\"protocolVersion\": 1");
    struct Case {
        const char *name;
        QJsonArray steps;
        QString outcome;
    };
    // The child that never answers ends in the launcher's timeout and so in endpointUnavailable.
    // The empty frame is followed by a hang too, yet reports invalidReservationResponse, so it is
    // refused on its four header bytes without waiting for more.
    const QList<Case> cases{
        {"canonical reply", {read(), write(good)}, "ok"},
        {"reply not canonical", {read(), write(spaced)}, "invalidReservationResponse"},
        {"reply states another identity", {read(), write(reservationReply(transactionID, identityB))},
         "invalidReservationResponse"},
        {"never answers", {read(), QJsonObject{{"hang", true}}}, "endpointUnavailable"},
        {"ends after two header bytes", {read(), QJsonObject{{"writeHex", "0000"}}, QJsonObject{{"exit", 0}}},
         "invalidReservationResponse"},
        {"announces an empty frame", {read(), QJsonObject{{"writeHex", "00000000"}}, QJsonObject{{"hang", true}}},
         "invalidReservationResponse"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script(c.steps);
        // The request is 200,002 bytes, more than the 65,536 a Linux pipe holds by default, so the
        // exchange is tried with more than a small message.
        EXPECT_EQ(clientOutcome([&] { transport()->prepareInstall(QByteArray(200'000, ' ').prepend("{}"), transactionID); }),
                  c.outcome);
    }

    // A helper file that is not the genuine one never gets a request.
    install(helperPath(), QStringLiteral("com.quorvane.other"));
    script({read(), write(good)});
    EXPECT_EQ(clientOutcome([&] { transport()->prepareInstall("{}", transactionID); }), "endpointUnavailable");
    // Not even the arguments were logged, so the refusal came before any child had begun its work.
    EXPECT_TRUE(helperLog().isEmpty());

    EXPECT_EQ(clientOutcome([&] { launcher->launch(QUrl::fromLocalFile(dir.path() + "/missing"), {}); }),
              "endpointUnavailable");
}

// The limit is 1,048,576 bytes, or 1024 times 1024, and is itself allowed. One byte more and an
// empty frame are both refused.
TEST_F(HelperProcessFixture, FramesAtTheSizeLimitsAndAClosedInput)
{
    script({read(), write("{}")});
    const auto child = launcher->launch(helperURL(), {"--one-shot-recovery"});
    EXPECT_EQ(clientOutcome([&] { child->writeFrame(QByteArray(1'048'577, 'x')); }), "invalidReservationResponse");
    EXPECT_EQ(clientOutcome([&] { child->writeFrame({}); }), "invalidReservationResponse");
    child->writeFrame(QByteArray(1'048'576, 'x'));
    // The reply shows that the child has read the whole frame, and that the two refused frames
    // sent nothing that would have upset the framing.
    EXPECT_EQ(child->readFrame(), "{}");
    child->closeInput();
    // Closing a second time has no effect, but a write after closing is an error and not silently
    // dropped.
    child->closeInput();
    EXPECT_EQ(clientOutcome([&] { child->writeFrame("{}"); }), "invalidReservationResponse");
    ASSERT_TRUE(qv::test::pumpUntil([&] { return helperLog().size() == 2; }));
    EXPECT_EQ(helperLog()[1].value("frame").toString().size(), 1'048'576);
}

TEST_F(HelperProcessFixture, WritingToAChildThatHasEndedFailsWithoutEndingTheApplication)
{
    // By default SIGPIPE ends the process. The test restores that default in case the surroundings
    // ignore the signal, since otherwise it would pass without the launcher doing anything about
    // it.
    struct sigaction previous {};
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaults, &previous);
    script({QJsonObject{{"exit", 0}}});
    const auto child = launcher->launch(helperURL(), {"--one-shot-service"});
    // Waiting for the zombie state makes sure the child's ends of the channels are closed before
    // the write. It stays a zombie because the child object is still held.
    ASSERT_TRUE(qv::test::pumpUntil([&] { return isZombie(child->processIdentifier()); }));
    EXPECT_EQ(clientOutcome([&] { child->writeFrame(QByteArray(200'000, 'x')); }), "invalidReservationResponse");
    EXPECT_EQ(clientOutcome([&] { child->readFrame(); }), "invalidReservationResponse");
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(HelperProcessFixture, EndedChildrenAreReaped)
{
    script({QJsonObject{{"exit", 0}}});
    auto child = launcher->launch(helperURL(), {"--one-shot-recovery"});
    const std::int32_t pid = child->processIdentifier();
    // The child must have ended before it is released, or this would test the other case below.
    ASSERT_TRUE(qv::test::pumpUntil([&] { return isZombie(pid); }));
    // Released after it ended: reaped at once.
    child.reset();
    // A zombie still has its /proc directory, so its absence shows that the child was reaped and
    // not merely that it ended.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(pid)));

    // Released while it still runs: reaped by a later start, once it has ended.
    script({QJsonObject{{"hang", true}}});
    auto running = launcher->launch(helperURL(), {"--one-shot-recovery"});
    const std::int32_t runningPid = running->processIdentifier();
    // Releasing makes the hanging child end but does not reap it. If it did, the wait for a zombie
    // below would never succeed.
    running.reset();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return isZombie(runningPid); }));
    script({QJsonObject{{"exit", 0}}});
    // The new child is of no interest; launching it is what makes the same launcher collect the
    // one left over.
    launcher->launch(helperURL(), {"--one-shot-recovery"});
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(runningPid)));
}

} // namespace
} // namespace qv::updroverkit::test

/*
 * Runs the real helper executable as a child process and checks what it does to an installed
 * bundle on disk. A fixture copies the program into the target bundle, signs it with a sealed
 * policy that holds the stage's release key, and starts it in one of its one-shot modes. Requests
 * and replies travel as length-prefixed frames over the child's standard input and output. Most
 * tests then compare the exit code, the bundle's files and the journal, which the child and the
 * fixture's own engine share through one directory.
 */
#include "packages/updrover/macos/UpdroverInstallHelper/test/install_helper_fixture.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_frame_codec.h"

#include <gtest/gtest.h>

#include <QtEndian>

namespace qv::installhelper::test {
namespace {

using updroverkit::HelperProtocolMessages;
using updroverkit::InstallTransactionResultCode;
using updroverkit::InstallTransactionState;

// The helper program inside the target bundle with the stage's release key sealed into
// it, signed as the local deployment ships it: ad hoc, under a requirement that names no
// anchor (the local deployment trusts none).
class ProgramFixture : public InstallFixture {
public:
    ProgramFixture()
    {
        // The directory has to exist before the copy, as QFile::copy creates none, and the program
        // has to be in place before sign() writes into it. The stage's own files contain no
        // Contents/Helpers, so a finished install leaves the bundle without this helper.
        buildStage();
        sf::makeDirectory(targetPath() + "/Contents/Helpers");
        EXPECT_TRUE(QFile::copy(QStringLiteral(QV_INSTALL_HELPER_PROGRAM), helperPath()));
        sign();
    }

    // Can run again on the same file: a test that sets helperAnchor afterwards calls it once more
    // to replace the ad hoc signature. Signing changes the file's bytes, so a digest of the helper
    // must be taken after the last call.
    void sign() const
    {
        Json policy = Json::parse(R"({"policyVersion": 1, "applicationPackageId": "com.quorvane.app",
                                      "helperServiceId": "com.quorvane.install-helper", "releaseRootPublicKeys": []})");
        policy["releaseRootPublicKeys"].push_back(Json{{"algorithm", "ed25519"},
                                                       {"keyId", stage.keyId.toStdString()},
                                                       {"publicKeyBase64", stage.signingKey.publicKey.toBase64().toStdString()}});
        const QByteArray policyBytes = QByteArray::fromStdString(policy.dump(2));
        using updroverkit::test::xmlString;
        const QByteArray sealed = updroverkit::test::infoPlist(
            {{"CFBundleIdentifier", xmlString("com.quorvane.install-helper")},
             {"UpdroverSealedPolicy", "<data>" + QString::fromLatin1(policyBytes.toBase64()) + "</data>"},
             {"UpdroverSealedPolicySHA256", xmlString(updrover::shared::canonicalJsonSha256(policy))}});
        // The digest sealed beside the policy covers its canonical JSON, not the indented bytes
        // that are embedded. Without an anchor the team name is empty and the signature is ad hoc;
        // with one, both are set together.
        platform::CodeSignatureWriter::signFile(
            helperPath(), {"com.quorvane.install-helper", helperAnchor ? "QUORVANE1" : "", sealed, std::nullopt},
            helperAnchor);
    }

    QString helperPath() const { return targetPath() + "/Contents/Helpers/UpdroverInstallHelper"; }

    std::unique_ptr<QProcess> startHelper(const QString &mode) const { return startHelper(mode, helperPath()); }
    std::unique_ptr<QProcess> startHelper(const QString &mode, const QString &program) const
    {
        auto helper = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The same path that engine() gives its InstallJournal, so a test can read what the child
        // recorded once it has ended. It lies outside the target bundle and survives the bundle's
        // replacement.
        environment.insert("UPDROVER_INSTALL_HELPER_STATE_DIR", state.path() + "/journal");
        helper->setProcessEnvironment(environment);
        // Standard output carries the frames, so the helper's error text goes straight to the
        // test's own output instead.
        helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper->start(program, {mode});
        EXPECT_TRUE(helper->waitForStarted(5000));
        return helper;
    }

    static void send(QProcess &helper, const QByteArray &payload)
    {
        // The payload must be one that encodeFrame accepts, since its result is dereferenced
        // directly. No event loop runs here, so the wait below is what pushes the bytes into the
        // pipe.
        helper.write(*updroverkit::wire::encodeFrame(payload));
        helper.waitForBytesWritten(5000);
    }

    // One frame from the helper's output; empty when none comes within 20 s.
    static QByteArray receive(QProcess &helper)
    {
        // A pipe may deliver a frame in pieces, so this loops until the count is reached. Buffered
        // bytes are checked first because waitForReadyRead waits for new data only. The 20 s apply
        // to each wait, not to the whole frame, and a failed wait drops the bytes read so far.
        const auto readExactly = [&](qint64 count) {
            QByteArray bytes;
            while (bytes.size() < count) {
                if (helper.bytesAvailable() == 0 && !helper.waitForReadyRead(20000)) {
                    return QByteArray();
                }
                bytes += helper.read(count - bytes.size());
            }
            return bytes;
        };
        const QByteArray header = readExactly(4);
        // The header is the payload's length as four big-endian bytes: 00 00 01 02 announces 258
        // bytes. A frame of length zero looks the same to the test as no reply.
        return header.size() == 4 ? readExactly(qFromBigEndian<quint32>(header.constData())) : QByteArray();
    }

    // Ad hoc unless a test signs with an anchor.
    std::optional<platform::CodeSigningAnchorKey> helperAnchor;
};

TEST(InstallHelperProgramTest, OneShotServiceInstallsAfterTheCallerEndsAndARecoveryHelperReportsIt)
{
    ProgramFixture fixture;
    fixture.startCaller();
    // Read now, because the install replaces the whole bundle and this signed helper with it.
    const QString identity = updrover::shared::sha256DigestText(sf::readFile(fixture.helperPath()));

    auto service = fixture.startHelper("--one-shot-service");
    ProgramFixture::send(*service, fixture.request());
    const updroverkit::InstallReservationResponseV1 reservation =
        HelperProtocolMessages::parseReservation(ProgramFixture::receive(*service), fixture.transactionID);
    // The helper states the digest of its own executable file.
    EXPECT_EQ(reservation.helperEndpointIdentitySHA256, identity);

    ProgramFixture::send(*service, HelperProtocolMessages::commandData("commitAfterExit", reservation));
    EXPECT_EQ(HelperProtocolMessages::parseReservation(ProgramFixture::receive(*service), fixture.transactionID),
              reservation);
    // The commit has been accepted by now, so closing the input no longer cancels the install. The
    // caller still runs, which is why the old resource must still be in place.
    service->closeWriteChannel();
    // The application quits after the reply; only then does the helper replace the bundle.
    EXPECT_EQ(sf::readFile(fixture.targetPath() + "/Contents/Resources/version.txt"), "old\n");
    fixture.endCaller();
    ASSERT_TRUE(service->waitForFinished(30000));
    EXPECT_EQ(service->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service->exitCode(), 0);
    EXPECT_EQ(sf::readFile(fixture.targetPath() + "/Contents/Resources/version.txt"), "new\n");
    EXPECT_EQ(sf::readFile(fixture.targetPath() + "/Contents/MacOS/quorvane"), "#!new executable\n");

    // After the relaunch the application asks a recovery helper: the new bundle's own.
    sf::makeDirectory(fixture.targetPath() + "/Contents/Helpers");
    ASSERT_TRUE(QFile::copy(QStringLiteral(QV_INSTALL_HELPER_PROGRAM), fixture.helperPath()));
    auto recovery = fixture.startHelper("--one-shot-recovery");
    // The input stays open afterwards: the recovery mode has to end by itself after its one
    // answer. The identity expected in that answer is still that of the service helper, not a
    // digest of this fresh copy.
    ProgramFixture::send(*recovery, fixture.statusCommand("queryTransaction"));
    const updroverkit::InstallTransactionStatus status =
        HelperProtocolMessages::parseTransactionStatus(ProgramFixture::receive(*recovery), fixture.transactionID, identity);
    EXPECT_EQ(status.state, InstallTransactionState::completed);
    EXPECT_EQ(status.resultCode, InstallTransactionResultCode::succeeded);
    ASSERT_TRUE(recovery->waitForFinished(10000));
    EXPECT_EQ(recovery->exitCode(), 0);
}

TEST(InstallHelperProgramTest, OneShotServiceWhoseApplicationGoesAwayBeforeTheCommitRollsBack)
{
    ProgramFixture fixture;
    fixture.startCaller();
    auto service = fixture.startHelper("--one-shot-service");
    ProgramFixture::send(*service, fixture.request());
    // Waiting for the reservation makes sure that the transaction exists before the input closes;
    // the missing commit is then the only reason to roll back.
    HelperProtocolMessages::parseReservation(ProgramFixture::receive(*service), fixture.transactionID);
    service->closeWriteChannel();
    ASSERT_TRUE(service->waitForFinished(30000));
    EXPECT_EQ(service->exitCode(), 0);
    EXPECT_EQ(fixture.engine()->journal().read(fixture.transactionID)->state, "rolledBack");
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
    EXPECT_EQ(sf::readFile(fixture.targetPath() + "/Contents/Resources/version.txt"), "old\n");
}

TEST(InstallHelperProgramTest, AHelperWhoseSignatureDoesNotHoldRefusesToInstall)
{
    ProgramFixture fixture;
    fixture.startCaller();
    // Signed by an anchor the deployment does not trust: its sealed keys count for nothing.
    fixture.helperAnchor = platform::CodeSigningAnchorKey::generate("quorvane-local");
    // Replaces the constructor's ad hoc signature. The digest expected in the reply is read from
    // the file after this.
    fixture.sign();
    auto service = fixture.startHelper("--one-shot-service");
    ProgramFixture::send(*service, fixture.request());
    // The refusal comes as a transaction status in place of a reservation, and the helper then
    // ends although its input is still open.
    const QByteArray reply = ProgramFixture::receive(*service);
    const updroverkit::InstallTransactionStatus status = HelperProtocolMessages::parseTransactionStatus(
        reply, fixture.transactionID, updrover::shared::sha256DigestText(sf::readFile(fixture.helperPath())));
    EXPECT_EQ(status.state, InstallTransactionState::rolledBack);
    ASSERT_TRUE(service->waitForFinished(30000));
    EXPECT_EQ(fixture.engine()->journal().read(fixture.transactionID)->reason, "releaseKeysMissing");
}

// The bundle a recovery repairs may be the one the helper lies in, or not whole at all: a
// copy of the helper anywhere else carries out the recovery from the journal alone.
TEST(InstallHelperProgramTest, RecoveryRunsFromACopyOfTheHelperOutsideTheBundle)
{
    ProgramFixture fixture;
    fixture.startCaller();
    auto service = fixture.startHelper("--one-shot-service");
    ProgramFixture::send(*service, fixture.request());
    const updroverkit::InstallReservationResponseV1 reservation =
        HelperProtocolMessages::parseReservation(ProgramFixture::receive(*service), fixture.transactionID);
    // The service helper ends before it can carry out the commit it accepted.
    ProgramFixture::send(*service, HelperProtocolMessages::commandData("commitAfterExit", reservation));
    ProgramFixture::receive(*service);
    // The kill must come before the caller ends. The helper waits for that exit before it touches
    // the bundle, so the old version is still whole and the recovery reports "oldTarget".
    service->kill();
    ASSERT_TRUE(service->waitForFinished(10000));
    fixture.endCaller();
    ASSERT_TRUE(fixture.caller->waitForFinished(10000));

    const QString copy = fixture.state.path() + "/UpdroverInstallHelper";
    // This copy never went through sign(), so it carries no policy from the fixture. Its own
    // digest is the identity expected in the reply.
    ASSERT_TRUE(QFile::copy(QStringLiteral(QV_INSTALL_HELPER_PROGRAM), copy));
    auto recovery = fixture.startHelper("--one-shot-recovery", copy);
    ProgramFixture::send(*recovery, fixture.statusCommand("recoverPendingInstall"));
    const updroverkit::InstallTransactionStatus status = HelperProtocolMessages::parseRecoveryResult(
        ProgramFixture::receive(*recovery), fixture.transactionID, updrover::shared::sha256DigestText(sf::readFile(copy)));
    EXPECT_EQ(status.state, InstallTransactionState::rolledBack);
    EXPECT_EQ(status.detail, "oldTarget");
    ASSERT_TRUE(recovery->waitForFinished(10000));
    EXPECT_EQ(sf::readFile(fixture.targetPath() + "/Contents/Resources/version.txt"), "old\n");
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
}

// The user's own helper reads a frame nested 170,000 deep (under a megabyte) as no
// command at all: a refusal or no reply, never a crash.
TEST(InstallHelperProgramTest, ADeeplyNestedFrameIsRefusedByBothOneShotModes)
{
    ProgramFixture fixture;
    constexpr int depth = 170'000;
    // Each level takes five opening bytes and one closing byte: 850,000 + 1 + 170,000 = 1,020,001
    // bytes, just below the 1,048,576 checked next.
    const QByteArray nested = QByteArray("{\"a\":").repeated(depth) + "1" + QByteArray("}").repeated(depth);
    ASSERT_LT(nested.size(), 1048576);
    for (const QString mode : {"--one-shot-service", "--one-shot-recovery"}) {
        SCOPED_TRACE(mode.toStdString());
        const std::unique_ptr<QProcess> helper = fixture.startHelper(mode);
        ProgramFixture::send(*helper, nested);
        // Read before the input closes, so the reply answers the frame and not the end of input.
        // An empty reply fails the check below.
        const QByteArray reply = ProgramFixture::receive(*helper);
        helper->closeWriteChannel();
        ASSERT_TRUE(helper->waitForFinished(20000));
        EXPECT_EQ(helper->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(helper->exitCode(), 0);
        EXPECT_TRUE(reply.startsWith(R"({"error":")")) << reply.left(200).toStdString();
    }
}

TEST(InstallHelperProgramTest, OnlyTheModeArgumentsStartTheHelper)
{
    ProgramFixture fixture;
    // Options Qt would take for itself count as arguments too: the helper never starts
    // with one.
    for (const QStringList &arguments :
         {QStringList{}, QStringList{"--one-shot-service", "extra"}, QStringList{"--help"},
          QStringList{"--one-shot-service", "-qmljsdebugger=port:47840,block"},
          QStringList{"--one-shot-recovery", "-qmljsdebugger=port:47841"},
          QStringList{"--daemon-service", "com.quorvane.install-helper", "-qmljsdebugger=port:47842"}}) {
        // Started directly, as startHelper passes exactly one argument. Nothing is sent and the
        // input is not closed, so the exit with code 2 has to follow from the arguments alone.
        QProcess helper;
        helper.start(fixture.helperPath(), arguments);
        ASSERT_TRUE(helper.waitForFinished(10000));
        EXPECT_EQ(helper.exitCode(), 2);
    }
}

} // namespace
} // namespace qv::installhelper::test

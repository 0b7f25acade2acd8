/*
 * Runs the devcloud program as a child process and judges it from outside, by its output lines,
 * exit status, data folder and HTTP answer. The fixture gives each start a data folder below a
 * temporary directory and ends a child that is still running when a test is over. A good start
 * prints its address first and its data folder second, and the test reads them in that order. A
 * failing start is left to end by itself, with status 2 for bad arguments or settings and 1 for a
 * port in use.
 */
#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/test/http_client.h"

#include "testkit/testkit.h"

#include <QNetworkAccessManager>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace qv::devcloud {
namespace {

// The parameter is the stop signal, which the TEST_P alone reads. The TEST_F tests run without
// one, so they must not call GetParam().
class DevCloudProgramTest : public ::testing::TestWithParam<int> {
protected:
    void TearDown() override
    {
        // A failed assertion can leave the child running. It is ended here, before the members go
        // and the temporary directory with its data is removed.
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished();
        }
    }

    void start(const QStringList &arguments)
    {
        // What it keeps stays with the test.
        QProcessEnvironment environment = program.processEnvironment();
        // An environment set by the test beforehand is kept. Without one it is empty, and
        // inserting into it would start the child with a single variable.
        if (environment.isEmpty()) {
            environment = QProcessEnvironment::systemEnvironment();
        }
        environment.insert(QStringLiteral("QUORVANE_DEVCLOUD_DATA"), dataFolder());
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(QV_DEVCLOUD_PROGRAM), arguments);
        ASSERT_TRUE(program.waitForStarted()) << program.errorString().toStdString();
    }

    bool finished()
    {
        return qv::test::pumpUntil([&] { return program.state() == QProcess::NotRunning; });
    }

    QString dataFolder() const { return root.filePath(QStringLiteral("data")); }

    QTemporaryDir root;
    QProcess program;
};

TEST_P(DevCloudProgramTest, ServesUntilAStopSignalAndExitsCleanly)
{
    // Port 0 lets the system choose a free port, so the address has to be read from the output.
    start({"--port", "0"});
    ASSERT_TRUE(qv::test::pumpUntil([&] { return program.canReadLine(); }));
    const QString line = QString::fromUtf8(program.readLine()).trimmed();
    const auto match = QRegularExpression(QStringLiteral("^devcloud listening on (http://127\\.0\\.0\\.1:\\d+)$")).match(line);
    ASSERT_TRUE(match.hasMatch()) << line.toStdString();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return program.canReadLine(); }));
    EXPECT_EQ(QString::fromUtf8(program.readLine()).trimmed(), QStringLiteral("devcloud keeps its data in ") + dataFolder());
    // The sessions and records it keeps, in the user's private folder.
    EXPECT_EQ(QDir(dataFolder()).entryList(QDir::Files),
              (QStringList{QStringLiteral("identity-pool.json"), QStringLiteral("identity.json"), QStringLiteral("records.json")}));
    EXPECT_EQ(QFileInfo(dataFolder()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

    QNetworkAccessManager client;
    const auto health = qv::test::runTask(test::send(client, "GET", QUrl(match.captured(1) + "/health")));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.json(), (Json{{"status", "ok"}}));

    ASSERT_EQ(::kill(program.processId(), GetParam()), 0);
    ASSERT_TRUE(finished());
    // A signal that is not handled would end the process with CrashExit, so NormalExit shows that
    // the program caught it.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(StopSignals, DevCloudProgramTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST_F(DevCloudProgramTest, RefusesBadArgumentsWithStatusTwo)
{
    const struct {
        QStringList arguments;
        const char *message;
        QString releaseRate = {}; // $DEVCLOUD_RELEASE_BYTES_PER_SECOND, unset when empty
    } cases[] = {
        {{"--port", "abc"}, "invalid port \"abc\""},
        {{"--port", "65536"}, "invalid port \"65536\""},
        {{"--port", "-1"}, "invalid port \"-1\""},
        {{"--port", "+80"}, "invalid port \"+80\""},
        {{"--port=8o"}, "invalid port \"8o\""},
        {{"--port"}, "--port needs a value"},
        {{"--verbose"}, "unknown argument \"--verbose\""},
        {{"--port", "0"}, "invalid DEVCLOUD_RELEASE_BYTES_PER_SECOND \"fast\"", "fast"},
        {{"--port", "0"}, "invalid DEVCLOUD_RELEASE_BYTES_PER_SECOND \"0\"", "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A value inherited from the developer's shell would change the result of the rows that
        // leave it unset.
        environment.remove(QStringLiteral("DEVCLOUD_RELEASE_BYTES_PER_SECOND"));
        if (!c.releaseRate.isEmpty()) {
            environment.insert(QStringLiteral("DEVCLOUD_RELEASE_BYTES_PER_SECOND"), c.releaseRate);
        }
        // The process object is shared by all rows, so its environment is set anew. Otherwise the
        // rate of one row, such as "fast", would stay for the next.
        program.setProcessEnvironment(environment);
        start(c.arguments);
        ASSERT_TRUE(finished());
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 2);
        EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
        EXPECT_TRUE(program.readAllStandardError().contains(c.message));
    }
}

TEST_F(DevCloudProgramTest, ReportsAPortInUse)
{
    // The occupant lives in the test process and holds its port while the child tries to bind the
    // same one.
    DevCloudServer occupant;
    ASSERT_TRUE(occupant.listen(0));
    start({"--port", QString::number(occupant.port())});
    ASSERT_TRUE(finished());
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(program.readAllStandardError().contains("cannot listen on 127.0.0.1:" + QByteArray::number(occupant.port())));
    // The devcloud that runs there keeps its data alone.
    EXPECT_FALSE(QFileInfo::exists(dataFolder()));
}

} // namespace
} // namespace qv::devcloud

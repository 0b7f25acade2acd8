#include "testkit/testkit.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace {

QProcessEnvironment offscreen()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

} // namespace

TEST(QuorvaneProcess, StartsLoadsAppShowsItsWindowAndQuitsWhenAsked)
{
    QProcess process;
    process.setProcessEnvironment(offscreen());
    process.start(QStringLiteral(QUORVANE_BINARY), {});
    ASSERT_TRUE(process.waitForStarted());

    QByteArray log;
    const bool shown = qv::test::pumpUntil([&] {
        process.waitForReadyRead(50);
        log += process.readAllStandardError();
        return log.contains("[quorvane] MainWindow: shown");
    }, std::chrono::seconds(20));
    ASSERT_TRUE(shown) << log.toStdString();

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    log += process.readAllStandardError();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << log.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << log.toStdString();
}

TEST(QuorvaneProcess, AMissingOrUnusableAppLibraryIsAClearErrorNotACrash)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString notALibrary = dir.filePath(QStringLiteral("libApp.so"));
    QFile file(notALibrary);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is no shared object");
    file.close();

    struct Case {
        QString library;
        QByteArray expected;
    };
    const Case cases[] = {
        {QStringLiteral("/nonexistent/libApp.so"), "/nonexistent/libApp.so does not exist"},
        {notALibrary, "cannot be loaded"},
        {QStringLiteral(RUNTIME_LIBRARY), "has no entry quorvane_app_main"},
    };
    for (const Case &c : cases) {
        QProcess process;
        process.setProcessEnvironment(offscreen());
        process.start(QStringLiteral(QUORVANE_BINARY), {QStringLiteral("--app-library"), c.library});
        ASSERT_TRUE(process.waitForFinished(20000)) << c.library.toStdString();
        const QByteArray err = process.readAllStandardError();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << c.library.toStdString();
        EXPECT_EQ(process.exitCode(), 1) << c.library.toStdString();
        EXPECT_TRUE(err.contains("[quorvane] Startup: ") && err.contains(c.expected)) << err.toStdString();
    }
}

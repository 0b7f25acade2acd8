/*
 * Drives a simulated desktop with one-line text commands and checks both the reply and what the
 * application makes of it. The fixture puts the desktop into the facilities the main window is
 * built from, so a command passed to execute() reaches the application as a change in keys,
 * fields, clipboard or permissions. The tests read the outcome back over the method channels or
 * from the desktop's own replies. Time moves only when a test advances the shared clock. The last
 * test sends the same commands to the real program on its standard input.
 */
#include "apps/desktop/native/simulated_desktop.h"
#include "apps/desktop/native/test/native_host_fixture.h"

#include <QCborArray>
#include <QProcess>

namespace {

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;

// The task starts at once and goes on even if the caller drops it. Text is taken by value, so it
// outlives the caller's temporary; channel and done are references and must live until the call
// has answered.
QCoro::Task<void> insertText(MethodChannel &channel, QString text, bool &done)
{
    co_await channel.invokeMethod(QStringLiteral("insertText"), std::move(text));
    done = true;
}

// The local run's simulated desktop in place of the scripted facilities.
class SimulatedDesktopTest : public NativeHostTest {
protected:
    void SetUp() override
    {
        permissions.accessibilityTrusted = true;
        permissions.listenAccess = platform::ListenEventAccess::Granted;
        // The desktop wraps the fixture's own facilities, and the window sees only the wrapped
        // ones. The window comes first, since the runtime is handed to it on the next lines.
        window = std::make_unique<MainWindow>(desktop.facilities(facilities()), PluginRegistrations{});
        hostRuntime = std::make_unique<Runtime>(nullptr);
        main = &window->setUpMainInstance(*hostRuntime);
    }

    void TearDown() override
    {
        // The runtime goes before the window it was set up in, and the base fixture last, because
        // the window was built on its facilities. After this, main points to nothing valid.
        hostRuntime.reset();
        window.reset();
        NativeHostTest::TearDown();
    }

    // A refused command fails the test but doesn't stop it: the remaining lines still run.
    void run(const QStringList &lines)
    {
        for (const QString &line : lines) {
            EXPECT_EQ(desktop.execute(line), "ok") << line.toStdString();
        }
    }

    // Declared before the window, so it is destroyed after it. It shares the fixture's clock.
    SimulatedDesktop desktop{{kOwnPid, QStringLiteral("quorvane")}, clock};
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<Runtime> hostRuntime;
    UiInstance *main = nullptr;
};

TEST_F(SimulatedDesktopTest, CommandsPressTheCombinationAndDictationLandsInTheOtherApplication)
{
    QStringList heard;
    MethodChannel shortcut(QStringLiteral("quorvane/dictation_shortcut"), main->appMessenger());
    shortcut.setMethodCallHandler([&heard](MethodCall call) -> QCoro::Task<QCborValue> {
        heard.append(call.method);
        co_return QCborValue(nullptr);
    });
    // The combination must be set before the keys are pressed; runTask waits for the answer.
    runTask(shortcut.invokeMethod(QStringLiteral("setCombo"), QCborArray{QStringLiteral("Control"), QStringLiteral("D")}));
    run({"press control", "tap d", "release control"});
    EXPECT_TRUE(pumpUntil([&] { return heard == QStringList{"pressed", "released"}; }));

    // "Befund: " is 8 characters long, so 8 6 selects exactly "unklar".
    run({"clipboard Vortext", "front other", "field Befund: unklar", "select 8 6"});
    EXPECT_EQ(call(*main, QStringLiteral("quorvane/text_insertion"), QStringLiteral("selectedText")),
              QCborValue(QStringLiteral("unklar")));

    MethodChannel insertion(QStringLiteral("quorvane/text_insertion"), main->appMessenger());
    bool done = false;
    // Not awaited here: the test has to move the clock while the insertion is under way, and done
    // tells when it has ended.
    insertText(insertion, QStringLiteral("unauffällig"), done);
    pumpPending(10);
    clock.advance(200ms);
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    // The 11 characters of "unauffällig" replace the selection at 8, which leaves the caret at 19
    // with nothing selected.
    EXPECT_EQ(desktop.execute(QStringLiteral("state")),
              "front=other field=\"Befund: unauffällig\" selection=19+0 clipboard=[text/plain]");
    EXPECT_EQ(desktop.execute(QStringLiteral("clipboard-text")), "clipboard-text=\"Vortext\"") << "the user's, back";
}

TEST_F(SimulatedDesktopTest, BadCommandsAreExplainedAndChangeNothing)
{
    // A known state that differs from an empty field, so a bad command that changed something
    // would show in the last check.
    run({"field abc", "select 1 1"});
    const std::pair<const char *, const char *> cases[] = {
        {"press hyper", "error: unknown key \"hyper\""},
        {"tap", "error: unknown key \"\""},
        {"front elsewhere", "error: front takes quorvane, other or none"},
        {"select 2 5", "error: select needs START LENGTH within the field's 3 characters"},
        {"caret -1", "error: caret needs POSITION within the field's 3 characters"},
        {"accessibility maybe", "error: accessibility takes on or off"},
        {"paste-reads 10,x", "error: paste-reads takes never or milliseconds separated by commas"},
        {"revoke camera", "error: revoke takes accessibility, input-monitoring or microphone"},
        {"grant", "error: grant takes accessibility, input-monitoring or microphone"},
        {"sing", "error: unknown command \"sing\" (try help)"},
    };
    for (const auto &[line, reply] : cases) {
        EXPECT_EQ(desktop.execute(QString::fromUtf8(line)), reply) << line;
    }
    EXPECT_EQ(desktop.execute(QStringLiteral("state")), "front=quorvane field=\"abc\" selection=1+1 clipboard=[]");
    EXPECT_TRUE(desktop.execute(QStringLiteral("help")).startsWith("press KEY"));
}

// Each permission is taken away and given back by command, as the permissions screen
// reads it: the permissions channel and the microphone's authorisation.
TEST_F(SimulatedDesktopTest, CommandsRevokeAndGrantEachPermission)
{
    const auto status = [&](const char *method) {
        return call(*main, QStringLiteral("quorvane/macos_permissions"), QString::fromLatin1(method));
    };
    platform::AudioSystem &audio = desktop.facilities(facilities()).audio;
    const auto microphone = [&] { return audio.microphoneAuthorization() == platform::MicrophoneAuthorization::authorized; };
    EXPECT_EQ(desktop.execute(QStringLiteral("permissions")), "accessibility=granted input-monitoring=granted microphone=granted");

    // Each row holds a function rather than a value, so the permission is read afresh before the
    // revoke, after it and after the grant.
    const struct {
        const char *name;
        std::function<bool()> granted;
    } rows[] = {
        {"accessibility", [&] { return status("accessibilityStatus") == QCborValue(true); }},
        {"input-monitoring", [&] { return status("inputMonitoringStatus") == QCborValue(true); }},
        {"microphone", microphone},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(row.granted());
        run({QStringLiteral("revoke ") + QLatin1String(row.name)});
        EXPECT_FALSE(row.granted());
        EXPECT_TRUE(desktop.execute(QStringLiteral("permissions")).contains(QLatin1String(row.name) + QStringLiteral("=revoked")));
        run({QStringLiteral("grant ") + QLatin1String(row.name)});
        EXPECT_TRUE(row.granted());
    }
    // The loop ended with everything granted, so the microphone is taken away again.
    run({"revoke microphone"});
    EXPECT_THROW(audio.makeAudioEngine(), platform::AudioSystemError) << "nothing records without the permission";
    // Starts as true, so only a callback that has already run with false passes the check.
    bool answered = true;
    audio.requestMicrophoneAccess([&](bool granted) { answered = granted; });
    EXPECT_FALSE(answered);
}

TEST(SimulatedDesktopProcess, TheProgramTakesCommandsOnItsStandardInput)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(QUORVANE_BINARY), {QStringLiteral("--simulated-desktop")});
    ASSERT_TRUE(process.waitForStarted());
    process.write("front other\nfield Hallo\nstate\n");
    QByteArray out;
    const bool answered = pumpUntil([&] {
        // Replies can arrive in pieces and behind those of earlier commands, so the output is
        // collected and searched. "Hallo" has 5 characters, which puts the caret at 5+0.
        process.waitForReadyRead(50);
        out += process.readAllStandardOutput();
        return out.contains("front=other field=\"Hallo\" selection=5+0");
    }, 20s);
    EXPECT_TRUE(answered) << out.toStdString();
    // On Unix this sends SIGTERM; exit code 0 then shows that the program ended in order rather
    // than by the signal.
    process.terminate();
    EXPECT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

} // namespace

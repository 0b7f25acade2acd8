#include "apps/desktop/native/accessibility_status_follower.h"
#include "apps/desktop/native/app_library.h"
#include "apps/desktop/native/main_window.h"
#include "apps/desktop/native/real_platform.h"
#include "apps/desktop/native/simulated_desktop.h"
#include "apps/desktop/native/single_instance.h"
#include "apps/desktop/native/window_platform.h"
#include "deployments/deployment.h"
#include "platform/push_to_talk/command_push_to_talk_source.h"
#include "platform/restart/mac_application_restarter.h"
#include "runtime/core/unix_signals.h"
#include "runtime/instance/runtime.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QProcessEnvironment>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>

#include <unistd.h>

namespace {

// --hand-over-only found no quorvane in this desktop session.
constexpr int kNoneRunsStatus = 3;

QStringList programArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return arguments;
}

// `quorvane --push-to-talk press|release|toggle`: hands the action to the quorvane of
// this desktop session, on whichever display it shows its windows, and ends.
int handOverPushToTalk(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvane"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Push-to-talk dictation client."));
    parser.addHelpOption();
    const QCommandLineOption option(QStringLiteral("push-to-talk"),
                                    QStringLiteral("Hand a press, release or toggle of the push-to-talk keys to the running quorvane."),
                                    QStringLiteral("press|release|toggle"));
    parser.addOption(option);
    parser.process(app);
    const QString action = parser.value(option);
    if (!qv::platform::CommandPushToTalkSource::parseAction(action)) {
        std::fprintf(stderr, "[quorvane] PushToTalk: unknown action \"%s\"; use press, release or toggle\n", qPrintable(action));
        return 1;
    }
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QStringList handed{QStringLiteral("--push-to-talk"), action};
    for (const QString &platformName : {QStringLiteral("xcb"), QStringLiteral("wayland")}) {
        const std::optional<QString> name = qv::SingleInstance::sessionPlace(platformName, environment);
        if (!name) {
            continue;
        }
        qv::SingleInstance place(*name);
        const qv::SingleInstance::Start start = place.claimOrHandOver(handed);
        if (start.outcome == qv::SingleInstance::Outcome::handedOver) {
            return 0;
        }
        if (start.outcome == qv::SingleInstance::Outcome::refused) {
            std::fprintf(stderr, "[quorvane] PushToTalk: %s\n", qPrintable(start.detail));
            return 1;
        }
    }
    std::fprintf(stderr, "[quorvane] PushToTalk: quorvane is not running in this desktop session; start it first\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // A relaunched copy waits here until the old process has gone. A failed hand-off
    // ends the process at once, before any window exists.
    if (!qv::platform::MacApplicationRestarter::awaitRestartParentExitIfRequested()) {
        ::_exit(qv::platform::kRestartHandOffFailedStatus);
    }

    if (!qv::catchTerminationSignals()) {
        std::perror("[quorvane] Startup: cannot catch stop signals");
        return 1;
    }
    const QStringList arguments = programArguments(argc, argv);
    if (qv::platform::CommandPushToTalkSource::actionArgument(arguments)) {
        return handOverPushToTalk(argc, argv);
    }

    // Under a Wayland session the windows stay on Xwayland unless the user chose: the
    // indicator keeps its shape and place, and the keys and the clipboard stay together.
    const std::optional<QString> windowPlatform =
        qv::chosenWindowPlatform(QProcessEnvironment::systemEnvironment(), arguments);
    if (windowPlatform) {
        qputenv("QT_QPA_PLATFORM", windowPlatform->toUtf8());
    }
    QApplication app(argc, argv);
    // What quorvane starts makes its own choice.
    if (windowPlatform) {
        qunsetenv("QT_QPA_PLATFORM");
        std::fprintf(stderr, "[quorvane] Startup: Wayland session; windows on Xwayland (%s)\n", qPrintable(*windowPlatform));
    }
    QApplication::setApplicationName(QStringLiteral("quorvane"));
    if (!qv::quitOnTerminationSignals(app)) {
        std::perror("[quorvane] Startup: cannot watch for stop signals");
        return 1;
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Push-to-talk dictation client."));
    parser.addHelpOption();
    QCommandLineOption libraryOption(QStringLiteral("app-library"), QStringLiteral("Path of libApp.so (default: beside the executable)."), QStringLiteral("path"));
    parser.addOption(libraryOption);
    QCommandLineOption microphoneOption(
        QStringLiteral("microphone"),
        QStringLiteral("Record from a simulated microphone instead of the sound system: tone, tone:<hertz>, silence or "
                       "wav:<path> (16-bit PCM, played over and over). Repeatable; the first one is the default input."),
        QStringLiteral("description"));
    parser.addOption(microphoneOption);
    QCommandLineOption simulatedOption(QStringLiteral("simulated-desktop"),
                                       QStringLiteral("Simulate the keyboard, the clipboard and another application with a text field, "
                                                      "driven by commands on standard input (try help)."));
    parser.addOption(simulatedOption);
    QCommandLineOption handOverOption(
        QStringLiteral("hand-over-only"),
        QStringLiteral("Only hand over to the quorvane that runs in this desktop session, which shows its window; end "
                       "with status %1 when none runs there.")
            .arg(kNoneRunsStatus));
    parser.addOption(handOverOption);
    parser.process(app);

    // A run that names an unusable back end ends here, before any window.
    try {
        qv::deployment::checkRunEnvironment();
    } catch (const qv::deployment::DeploymentError &error) {
        std::fprintf(stderr, "[quorvane] Startup: %s\n", error.what());
        return 1;
    }

    // One quorvane per desktop session: a later start hands over to the running one,
    // which shows its window, and ends here.
    std::unique_ptr<qv::SingleInstance> place;
    if (const std::optional<QString> name = qv::SingleInstance::sessionPlace(QGuiApplication::platformName(),
                                                                                   QProcessEnvironment::systemEnvironment())) {
        place = std::make_unique<qv::SingleInstance>(*name);
        const qv::SingleInstance::Start start = place->claimOrHandOver(QCoreApplication::arguments().mid(1));
        if (parser.isSet(handOverOption) && start.outcome != qv::SingleInstance::Outcome::handedOver
            && start.outcome != qv::SingleInstance::Outcome::refused) {
            return kNoneRunsStatus;
        }
        switch (start.outcome) {
        case qv::SingleInstance::Outcome::claimed:
            if (!start.detail.isEmpty()) {
                std::fprintf(stderr, "[quorvane] SingleInstance: %s\n", qPrintable(start.detail));
            }
            break;
        case qv::SingleInstance::Outcome::handedOver:
            std::fprintf(stderr, "[quorvane] SingleInstance: quorvane runs in this session (%s); it shows its window\n",
                         qPrintable(start.detail));
            return 0;
        case qv::SingleInstance::Outcome::refused:
            std::fprintf(stderr, "[quorvane] SingleInstance: %s; not starting a second one\n", qPrintable(start.detail));
            return 1;
        case qv::SingleInstance::Outcome::unavailable:
            std::fprintf(stderr, "[quorvane] SingleInstance: %s; starting without it\n", qPrintable(start.detail));
            place.reset();
            break;
        }
    }

    if (parser.isSet(handOverOption)) {
        return kNoneRunsStatus;
    }

    qv::AppLibrary library;
    const QString path = parser.isSet(libraryOption) ? parser.value(libraryOption) : qv::AppLibrary::defaultPath();
    if (!library.load(path)) {
        std::fprintf(stderr, "[quorvane] Startup: %s\n", qPrintable(library.errorString()));
        return 1;
    }

    std::unique_ptr<qv::RealPlatform> realPlatform;
    try {
        realPlatform = std::make_unique<qv::RealPlatform>(QCoreApplication::applicationFilePath(), parser.values(microphoneOption));
    } catch (const qv::platform::AudioSystemError &e) {
        std::fprintf(stderr, "[quorvane] Startup: %s\n", e.what());
        return 1;
    }
    qv::RealPlatform &platform = *realPlatform;
    std::unique_ptr<qv::SimulatedDesktop> simulated;
    std::unique_ptr<qv::SimulatedDesktopConsole> console;
    if (parser.isSet(simulatedOption)) {
        simulated = std::make_unique<qv::SimulatedDesktop>(
            qv::platform::RunningApplication{QCoreApplication::applicationPid(), QCoreApplication::applicationName()},
            platform.facilities().clock);
        console = std::make_unique<qv::SimulatedDesktopConsole>(*simulated, STDIN_FILENO, [](const QString &reply) {
            std::printf("%s\n", qPrintable(reply));
            std::fflush(stdout);
        });
    }
    const qv::NativePlatform facilities = simulated ? simulated->facilities(platform.facilities()) : platform.facilities();
    // A screen reader started after quorvane finds it too.
    qv::AccessibilityStatusFollower accessibilityStatus([](const QString &line) {
        std::fprintf(stderr, "%s\n", qPrintable(line));
        std::fflush(stderr);
    });
    qv::MainWindow window(facilities, qv::generatedPlugins(facilities));
    qv::Runtime runtime(library.entry());
    window.setUpMainInstance(runtime);
    window.show();
    if (place) {
        place->serve([&window, &platform](const QStringList &arguments) {
            if (const auto action = qv::platform::CommandPushToTalkSource::actionArgument(arguments)) {
                if (const auto edge = qv::platform::CommandPushToTalkSource::parseAction(*action)) {
                    platform.pushToTalkCommands().receive(*edge);
                }
                return;
            }
            // The running instance keeps its own options; a later start only brings it back.
            std::fprintf(stderr, "[quorvane] SingleInstance: another start (%lld arguments) handed over; showing the window\n",
                         static_cast<long long>(arguments.size()));
            window.reopen();
        });
        QObject::connect(&app, &QCoreApplication::aboutToQuit, place.get(), &qv::SingleInstance::stopServing);
    }
    QTimer::singleShot(0, [] { std::fprintf(stderr, "[quorvane] MainWindow: shown\n"); std::fflush(stderr); });

    const int status = QApplication::exec();
    std::fprintf(stderr, "[quorvane] MainWindow: quit\n");
    return status;
}

// devcloud: the local stand-in back end on a loopback port, for scripts/run
// and for tests that need a separate process.

#include "tools/devcloud/dev_cloud_server.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>

namespace {

constexpr quint16 kDefaultPort = 47800;
constexpr int kUsageError = 2;

void printUsage(std::FILE *stream)
{
    std::fputs("usage: devcloud [--port N]\n"
               "  --port N   loopback port to listen on, 0 to 65535 (0 picks a free one; default 47800)\n",
               stream);
}

int usageError(const QString &message)
{
    std::fprintf(stderr, "devcloud: %s\n", qPrintable(message));
    printUsage(stderr);
    return kUsageError;
}

std::optional<quint16> parsePort(const QString &text)
{
    // Digits only, so "+80", " 80" and "0x50" are refused rather than guessed at.
    const bool digitsOnly = std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (text.isEmpty() || text.size() > 5 || !digitsOnly) {
        return std::nullopt;
    }
    const uint value = text.toUInt();
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<quint16>(value);
}

} // namespace

int main(int argc, char **argv)
{
    // SIGINT and SIGTERM arrive through a signal fd that the event loop watches.
    // They are blocked before Qt starts any thread so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::perror("devcloud: cannot block signals");
        return 1;
    }
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        std::perror("devcloud: cannot create a signal fd");
        return 1;
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("devcloud"));

    quint16 port = kDefaultPort;
    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == u"--help" || argument == u"-h") {
            printUsage(stdout);
            return 0;
        }
        QString value;
        if (argument == u"--port") {
            if (i + 1 >= arguments.size()) {
                return usageError(QStringLiteral("--port needs a value"));
            }
            value = arguments[++i];
        } else if (argument.startsWith(u"--port=")) {
            value = argument.mid(7);
        } else {
            return usageError(QStringLiteral("unknown argument \"%1\"").arg(argument));
        }
        const auto parsed = parsePort(value);
        if (!parsed) {
            return usageError(QStringLiteral("invalid port \"%1\": expected a number from 0 to 65535").arg(value));
        }
        port = *parsed;
    }

    qv::devcloud::DevCloudServer server;
    if (!server.listen(port)) {
        std::fprintf(stderr, "devcloud: cannot listen on 127.0.0.1:%u: %s\n", unsigned(port),
                     qPrintable(server.errorString()));
        return 1;
    }

    QSocketNotifier stopNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [signalFd] {
        signalfd_siginfo info{};
        while (::read(signalFd, &info, sizeof info) == sizeof info) {
        }
        QCoreApplication::quit();
    });

    std::printf("devcloud listening on %s\n", qPrintable(server.baseUrl().toString()));
    std::fflush(stdout);

    const int status = app.exec();
    ::close(signalFd);
    return status;
}

#include "unix_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace qv {

namespace {

// A signal handler reaches nothing but process-wide state: the pipe's ends, set once
// before the handler is installed and never changed afterwards.
std::atomic<int> signalPipeRead{-1};
std::atomic<int> signalPipeWrite{-1};

extern "C" void writeSignalToPipe(int signal)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal for the event loop: dropping this one is fine.
    [[maybe_unused]] const ssize_t written = ::write(signalPipeWrite.load(), &byte, 1);
    errno = savedErrno;
}

} // namespace

bool catchTerminationSignals()
{
    if (signalPipeRead.load() >= 0) {
        return true;
    }
    int ends[2];
    // Close-on-exec: the pipe is ours alone, never a child's.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    signalPipeWrite.store(ends[1]);
    signalPipeRead.store(ends[0]);

    struct sigaction action {};
    action.sa_handler = &writeSignalToPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

bool quitOnTerminationSignals(QCoreApplication &app)
{
    if (!catchTerminationSignals()) {
        return false;
    }
    const int fd = signalPipeRead.load();
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd] {
        unsigned char pending[16];
        while (::read(fd, pending, sizeof pending) > 0) {
        }
        // exit, not quit: a quit asks every window first and ends nothing when one of them
        // (a dialog that must not be closed, for one) refuses to close.
        QCoreApplication::exit(0);
    });
    return true;
}

} // namespace qv

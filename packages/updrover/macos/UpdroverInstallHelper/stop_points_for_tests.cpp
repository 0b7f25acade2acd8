// Linked only into the tests' build of the helper program (UpdroverInstallHelperWithStopPoints),
// never into the helper that a bundle carries: lets the end-to-end tests end the helper at a
// named step, as if killed, or hold it there while they change what it is about to read.
//
// The steps come from UPDROVER_INSTALL_HELPER_STOP_AT (comma-separated). Root's daemon,
// which pkexec starts without the caller's environment, reads them from its own socket
// folder instead: "test-stop-at" for the steps it ends at, "test-hold-at" for those it
// holds at. Held, it writes the step to "test-holding" there and goes on once the test has
// removed that file (or after two minutes).

#include "packages/updrover/macos/UpdroverInstallHelper/install_journal.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <csignal>
#include <thread>

#include <unistd.h>

namespace {

using qv::updroverkit::wire::privilegedSocketDirectory;

bool isRootUnderPkexec() { return ::geteuid() == 0 && qEnvironmentVariableIsSet("PKEXEC_UID"); }

QStringList stepsInRootsFolder(const QString &name)
{
    QFile file(privilegedSocketDirectory.toString() + u'/' + name);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.read(4096)).trimmed().split(u',') : QStringList();
}

void holdAt(const QString &step)
{
    const QString holding = privilegedSocketDirectory.toString() + QStringLiteral("/test-holding");
    QFile file(holding);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        return;
    }
    file.write(step.toUtf8());
    file.close();
    const QDeadlineTimer limit(std::chrono::minutes(2));
    while (QFile::exists(holding) && !limit.hasExpired()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

const bool installed = [] {
    qv::installhelper::setStopPointHandler([](const QString &step) {
        static const bool root = isRootUnderPkexec();
        static const QStringList stops = root ? stepsInRootsFolder(QStringLiteral("test-stop-at"))
                                              : qEnvironmentVariable("UPDROVER_INSTALL_HELPER_STOP_AT").split(u',');
        static const QStringList holds = root ? stepsInRootsFolder(QStringLiteral("test-hold-at")) : QStringList();
        if (stops.contains(step)) {
            ::raise(SIGKILL);
        }
        if (holds.contains(step)) {
            holdAt(step);
        }
    });
    return true;
}();

} // namespace

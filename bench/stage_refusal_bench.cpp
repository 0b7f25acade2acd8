// How long the install helper takes to refuse a stage whose file (or folder) is replaced,
// at the helper's own open of it, by something that is no regular file: from the moment
// the object stands there to the refusal, with the work folder removed and the journal
// written. A device row needs root (only root makes device nodes). Against it, a whole
// prepare of the same stage that is accepted.
// Usage: stage_refusal_bench [runs per row, default 20]

#include "packages/updrover/macos/UpdroverInstallHelper/test/install_helper_fixture.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace qv::installhelper;
using namespace qv::installhelper::test;

enum class Object { pipe, link, socket, folder, device };

const char *objectName(Object object)
{
    switch (object) {
    case Object::pipe:
        return "pipe";
    case Object::link:
        return "link";
    case Object::socket:
        return "socket";
    case Object::folder:
        return "folder";
    case Object::device:
        return "device";
    }
    return "";
}

bool putAt(const QString &path, Object object)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (::rename(encoded.constData(), QFile::encodeName(path + ".orig").constData()) != 0) {
        return false;
    }
    switch (object) {
    case Object::pipe:
        return ::mkfifo(encoded.constData(), 0600) == 0;
    case Object::link:
        return ::symlink(QFile::encodeName(QFileInfo(path).fileName() + ".orig").constData(), encoded.constData()) == 0;
    case Object::folder:
        return ::mkdir(encoded.constData(), 0700) == 0;
    case Object::device:
        return ::mknod(encoded.constData(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    case Object::socket: {
        const qv::updroverkit::wire::SocketAddress address(path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bound = address.valid() && ::bind(fd, address.get(), address.size()) == 0;
        ::close(fd);
        return bound;
    }
    }
    return false;
}

void putBack(const QString &path)
{
    if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) {
        QDir(path).removeRecursively();
    } else {
        QFile::remove(path);
    }
    QFile::rename(path + ".orig", path);
}

void report(const char *row, QList<double> milliseconds)
{
    std::sort(milliseconds.begin(), milliseconds.end());
    if (milliseconds.isEmpty()) {
        std::printf("%-34s not measured\n", row);
        return;
    }
    std::printf("%-34s median %7.2f ms, fastest %7.2f ms, slowest %7.2f ms (%lld runs)\n", row,
                milliseconds[milliseconds.size() / 2], milliseconds.first(), milliseconds.last(),
                qlonglong(milliseconds.size()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    InstallFixture fixture;
    fixture.buildStage();
    fixture.startCaller();

    QList<double> accepted;
    for (int run = 0; run < runs; ++run) {
        fixture.transactionID = qv::updrover::shared::newUuidV4Text();
        const QByteArray request = fixture.request();
        auto helper = fixture.engine();
        QElapsedTimer timer;
        timer.start();
        const QByteArray reply = helper->handle("prepareInstall", request);
        accepted.append(double(timer.nsecsElapsed()) / 1e6);
        helper->handle("cancelReservation",
                       qv::updroverkit::HelperProtocolMessages::commandData(
                           "cancelReservation",
                           qv::updroverkit::HelperProtocolMessages::parseReservation(reply, fixture.transactionID)));
    }
    report("a whole prepare, accepted", accepted);

    const QString root = fixture.stage.root;
    const QList<std::pair<QString, QString>> opens{
        {"stage", root},
        {"manifest", root + "/.updrover_release_manifest.json"},
        {"marker", root + "/.updrover_stage_provenance.json"},
        {"artifact", root + "/.updrover_artifact.zip"},
    };
    for (const auto &[step, path] : opens) {
        for (const Object object : {Object::pipe, Object::link, Object::socket, Object::folder, Object::device}) {
            if ((object == Object::device && ::geteuid() != 0) || (object == Object::folder && path == root)) {
                continue;
            }
            QList<double> refused;
            for (int run = 0; run < runs; ++run) {
                fixture.transactionID = qv::updrover::shared::newUuidV4Text();
                const QByteArray request = fixture.request();
                auto helper = fixture.engine();
                QElapsedTimer sinceSwap;
                bool placed = false;
                setStopPointHandler([&, step = step, path = path, object](const QString &reached) {
                    if (reached == "stage.open." + step) {
                        placed = putAt(path, object);
                        sinceSwap.start();
                    }
                });
                const QByteArray reply = helper->handle("prepareInstall", request);
                const double elapsed = double(sinceSwap.nsecsElapsed()) / 1e6;
                setStopPointHandler({});
                const std::optional<TransactionRecord> record = helper->journal().read(fixture.transactionID);
                if (placed && record && record->state == u"rolledBack" && !QFileInfo::exists(fixture.workPath())) {
                    refused.append(elapsed);
                } else {
                    std::fprintf(stderr, "%s at %s: not refused (%s)\n", objectName(object), qPrintable(step),
                                 reply.constData());
                }
                putBack(path);
            }
            report(qPrintable(QStringLiteral("a %1 at the %2's open").arg(objectName(object), step)), refused);
        }
    }
    return 0;
}

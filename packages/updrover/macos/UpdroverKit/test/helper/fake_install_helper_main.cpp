// A stand-in for the install helper that answers from a script, so tests can make it
// canonical or not, slow, short or wrong. The script is a JSON file named by
// UPDROVER_FAKE_HELPER_SCRIPT:
//   {"log": "<file>",                    every argument list and frame read, one JSON line each
//    "steps": [ ... ],                   one-shot modes, in order
//    "daemon": {"<operation>": {...}}}   daemon mode: the reply dictionary per operation
// One-shot steps:
//   {"read": true}                  read one frame and log it
//   {"write": "<text>"}             write one frame with this payload
//   {"writeHex": "<hex>"}           write these raw bytes (no frame)
//   {"hang": true}                  wait until standard input ends, then exit
//   {"exit": <status>}              exit now
// After the last step it waits for the end of standard input and exits 0.
// Daemon reply dictionaries: "ok", "protocolVersion", "helperEndpointIdentitySha256" and
// "payload" (text, sent as bytes) as given; "$self" as identity stands for the SHA-256
// of this program's file.

#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_frame_codec.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_messages.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"

#include <QCborMap>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

using namespace qv::updroverkit::wire;

namespace {

QJsonObject script;

void log(const QJsonObject &entry)
{
    QFile file(script.value(u"log").toString());
    if (!file.fileName().isEmpty() && file.open(QIODevice::Append)) {
        file.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
    }
}

void drainInput()
{
    char buffer[4096];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

QString ownIdentity()
{
    QFile self(QCoreApplication::applicationFilePath());
    self.open(QIODevice::ReadOnly);
    return QString::fromLatin1(QCryptographicHash::hash(self.readAll(), QCryptographicHash::Sha256).toHex());
}

int runOneShot()
{
    for (const QJsonValue &value : script.value(u"steps").toArray()) {
        const QJsonObject step = value.toObject();
        if (step.contains(u"read")) {
            const WireRead frame = readFrame(STDIN_FILENO, QDeadlineTimer::Forever);
            if (frame.status != WireStatus::ok) {
                log({{"readFailed", int(frame.status)}});
                return 3;
            }
            log({{"frame", QString::fromUtf8(frame.bytes)}});
        } else if (step.contains(u"write")) {
            if (writeFrame(STDOUT_FILENO, step.value(u"write").toString().toUtf8(), QDeadlineTimer::Forever) != WireStatus::ok) {
                return 4;
            }
        } else if (step.contains(u"writeHex")) {
            if (writeAll(STDOUT_FILENO, QByteArray::fromHex(step.value(u"writeHex").toString().toLatin1()),
                         QDeadlineTimer::Forever)
                != WireStatus::ok) {
                return 4;
            }
        } else if (step.contains(u"hang")) {
            drainInput();
            return 0;
        } else if (step.contains(u"exit")) {
            return step.value(u"exit").toInt();
        }
    }
    drainInput();
    return 0;
}

int runDaemon(const QString &serviceID)
{
    const std::optional<QString> path = helperSocketPath(serviceID);
    const int listener = path ? listenHelperSocket(*path) : -1;
    if (listener < 0) {
        return 5;
    }
    const QString identity = ownIdentity();
    const QJsonObject replies = script.value(u"daemon").toObject();
    while (true) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        const SocketMessageRead request = receiveSocketMessage(connection, QDeadlineTimer(10'000));
        if (request.status == WireStatus::ok) {
            const QString operation = request.dictionary.value(socket_keys::operation).toString();
            log({{"operation", operation},
                 {"payload", QString::fromUtf8(request.dictionary.value(socket_keys::payload).toByteArray())}});
            const QJsonObject scripted = replies.value(operation).toObject();
            QCborMap reply;
            for (auto it = scripted.begin(); it != scripted.end(); ++it) {
                if (it.key() == u"payload") {
                    reply.insert(it.key(), it.value().toString().toUtf8());
                } else if (it.key() == socket_keys::helperEndpointIdentity && it.value().toString() == u"$self") {
                    reply.insert(it.key(), identity);
                } else {
                    reply.insert(it.key(), QCborValue::fromJsonValue(it.value()));
                }
            }
            sendSocketMessage(connection, reply, QDeadlineTimer(10'000));
        }
        ::close(connection);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QFile file(qEnvironmentVariable("UPDROVER_FAKE_HELPER_SCRIPT"));
    if (!file.open(QIODevice::ReadOnly)) {
        return 2;
    }
    script = QJsonDocument::fromJson(file.readAll()).object();
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    log({{"argv", QJsonArray::fromStringList(arguments)}});
    if (arguments.size() == 2 && arguments[0] == u"--daemon-service") {
        return runDaemon(arguments[1]);
    }
    return runOneShot();
}

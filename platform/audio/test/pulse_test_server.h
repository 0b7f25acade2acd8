#pragma once

#include "testkit/testkit.h"
#include "testkit/socket_folder.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <ostream>

namespace qv::platform::test {

// A private sound server for one test program: a PulseAudio daemon on a socket in a
// temporary folder, with one microphone whose samples the test writes (a pipe
// source of 16 kHz mono 16-bit PCM). The program's own sound clients are pointed at
// it, so this must start before anything in the program opens audio.
class PulseTestServer {
public:
    static constexpr const char *sourceName = "quorvane_test_mic";
    static constexpr const char *sourceDescription = "Quorvane-test-microphone";

    // Empty when the server runs; otherwise why it could not start.
    QString start()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (daemon.isEmpty()) {
            return QStringLiteral("pulseaudio is not installed (scripts/setup --tests installs it)");
        }
        if (!_dir.isValid()) {
            return QStringLiteral("no temporary folder for the sound server");
        }
        const QString runtime = _dir.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        _socket = _dir.filePath(QStringLiteral("native"));
        _fifo = _dir.filePath(QStringLiteral("microphone"));
        const QString script = _dir.filePath(QStringLiteral("server.pa"));
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly)) {
            return QStringLiteral("cannot write the server script");
        }
        file.write(QStringLiteral("load-module module-native-protocol-unix socket=%1 auth-anonymous=1\n"
                                  "load-module module-null-sink sink_name=quorvane_test_speaker rate=16000 channels=1\n"
                                  "load-module module-pipe-source source_name=%2 file=%3 format=s16le rate=16000 channels=1 "
                                  "source_properties=device.description=%4\n")
                       .arg(_socket, QLatin1String(sourceName), _fifo, QLatin1String(sourceDescription))
                       .toUtf8());
        file.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), _dir.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime);
        _daemon = std::make_unique<QProcess>();
        _daemon->setProcessEnvironment(environment);
        _daemon->setProcessChannelMode(QProcess::MergedChannels);
        _daemon->start(daemon, {QStringLiteral("-n"), QStringLiteral("-F"), script, QStringLiteral("--daemonize=no"),
                                QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                                QStringLiteral("--disable-shm=yes"), QStringLiteral("--log-target=stderr")});
        if (!_daemon->waitForStarted(10000)) {
            return QStringLiteral("pulseaudio did not start: %1").arg(_daemon->errorString());
        }
        const bool up = qv::test::pumpUntil(
            [&] {
                return _daemon->state() != QProcess::Running
                    || (QFileInfo::exists(_socket) && QFileInfo::exists(_fifo));
            },
            std::chrono::seconds(15));
        if (!up || _daemon->state() != QProcess::Running) {
            return QStringLiteral("pulseaudio did not come up: %1").arg(QString::fromLocal8Bit(_daemon->readAll()));
        }
        qputenv("PULSE_SERVER", QByteArray("unix:") + _socket.toLocal8Bit());
        return {};
    }

    // The microphone hears `pcm` (16 kHz mono 16-bit little-endian).
    bool play(const QByteArray &pcm)
    {
        const int fd = ::open(_fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) {
            return false;
        }
        qsizetype written = 0;
        while (written < pcm.size()) {
            const ssize_t step = ::write(fd, pcm.constData() + written, size_t(pcm.size() - written));
            if (step <= 0) {
                break;
            }
            written += step;
        }
        ::close(fd);
        return written == pcm.size();
    }

    // A record stream of the server (a source output): its index, which stays with it
    // for its life, and whether it is corked (held by its client).
    struct RecordStream {
        int index = -1;
        bool corked = false;
        friend bool operator==(const RecordStream &, const RecordStream &) = default;
        friend void PrintTo(const RecordStream &stream, std::ostream *out)
        {
            *out << "#" << stream.index << (stream.corked ? " corked" : " running");
        }
    };

    // The server's record streams, as its own client program lists them.
    static QList<RecordStream> recordStreams()
    {
        QList<RecordStream> streams;
        for (const QByteArray &line : pactl({QStringLiteral("list"), QStringLiteral("source-outputs")}).split('\n')) {
            const QByteArray field = line.trimmed();
            if (field.startsWith("Source Output #")) {
                streams.append({field.mid(int(qstrlen("Source Output #"))).toInt(), false});
            } else if (field == "Corked: yes" && !streams.isEmpty()) {
                streams.last().corked = true;
            }
        }
        return streams;
    }

    // The output of the server's client program run with `arguments`, in the C locale;
    // empty when it fails.
    static QByteArray pactl(const QStringList &arguments)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("pactl"), arguments);
        process.waitForFinished(15000);
        return process.exitCode() == 0 ? process.readAllStandardOutput().trimmed() : QByteArray();
    }

    // Ends the server, as a crash would (its clients lose their connection); `start`
    // brings it back on the same socket.
    void stop()
    {
        if (_daemon && _daemon->state() == QProcess::Running) {
            _daemon->kill();
            _daemon->waitForFinished(5000);
        }
        QFile::remove(_socket);
        QFile::remove(_fifo);
    }

    ~PulseTestServer()
    {
        if (_daemon && _daemon->state() == QProcess::Running) {
            _daemon->terminate();
            if (!_daemon->waitForFinished(5000)) {
                _daemon->kill();
                _daemon->waitForFinished(5000);
            }
        }
    }

private:
    QTemporaryDir _dir{qv::test::socketFolderTemplate(QStringLiteral("quorvane-pulse"))};
    QString _socket;
    QString _fifo;
    std::unique_ptr<QProcess> _daemon;
};

} // namespace qv::platform::test

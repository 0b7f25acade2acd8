// What a hostile peer costs in memory, on both sides, as resident set size before and
// after each flood (kilobytes from /proc/self/status). Every flood is far larger than
// what either side keeps, so the "after" lines stay near "before" with the limits in
// place. Usage: bin/hostile_memory_bench
#include "packages/auth0_client/auth0_errors.h"
#include "packages/auth0_client/authentication_api.h"
#include "packages/common/features/realtime_transcription/realtime_websocket_service.h"
#include "packages/common/net/network_limits.h"
#include "packages/common/services_api/realtime_token_api_service.h"
#include "packages/common/services_api/test/loopback_rest_caller.h"
#include "runtime/async/clock.h"
#include "testkit/testkit.h"
#include "runtime/core/later_turn.h"
#include "tools/devcloud/body_writer.h"
#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/speech_stand_in.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebSocket>

#include <cstdio>
#include <malloc.h>

using namespace qv;
using namespace std::chrono_literals;

namespace {

qint64 residentKilobytes()
{
    malloc_trim(0); // what was freed goes back, so the figure shows what is kept
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

void report(const char *what, qint64 before)
{
    const qint64 after = residentKilobytes();
    std::printf("%-62s before %8lld kB  after %8lld kB  kept %+8lld kB\n", what, static_cast<long long>(before),
                static_cast<long long>(after), static_cast<long long>(after - before));
}

QCoro::Task<void> endless(devcloud::BodyWriter &writer)
{
    const QByteArray piece(256 * 1024, '{');
    while (writer.write(piece)) {
        co_await laterTurn();
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const auto sharedClock = std::make_shared<SystemClock>();
    SystemClock &clock = *sharedClock;
    devcloud::DevCloudServer server(clock);
    devcloud::DictationStandIns standIns(server);
    if (!server.listen(0)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    QNetworkAccessManager network;

    // devcloud: twenty uploads of the largest body it takes.
    {
        const qint64 before = residentKilobytes();
        const QByteArray body(server.maxRequestBodySize(), 'u');
        for (int i = 0; i < 20; ++i) {
            std::unique_ptr<QNetworkReply> reply(network.post(QNetworkRequest(server.url(QStringLiteral("/health"))), body));
            test::pumpUntil([&] { return reply->isFinished(); }, 60s);
        }
        report("devcloud: 20 POSTs of 16 MiB", before);
    }

    // devcloud: four speech connections whose first message is as large as allowed.
    {
        const qint64 before = residentKilobytes();
        for (int i = 0; i < 4; ++i) {
            QWebSocket socket;
            socket.open(server.webSocketUrl(QString::fromLatin1(devcloud::RealtimeSpeechStandIn::kSpeechPath)));
            test::pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; });
            socket.sendTextMessage(QString(net::kMaxSpeechMessageBytes - 16, u'x'));
            test::pumpUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; });
        }
        report("devcloud: 4 speech connections, 1 MiB first message each", before);
    }

    // The app: the token endpoint answers 200 with a body that never ends.
    {
        server.addRoute("POST", QStringLiteral("/oauth/token"), [](const devcloud::HttpRequest &) {
            devcloud::HttpResponse response;
            response.stream = endless;
            return response;
        });
        auth0::AuthenticationApi api({QStringLiteral("127.0.0.1:%1").arg(server.port()), QStringLiteral("c")}, clock);
        const qint64 before = residentKilobytes();
        try {
            test::runTask(api.renew(QStringLiteral("r")), 60s);
        } catch (const auth0::AuthenticationApiError &) {
        }
        report("app: a token answer that never ends", before);
    }

    // The app: the speech service sends 100 KiB pieces of text without an end marker, far
    // more than one utterance may hold (fewer than 3000, so devcloud's own script stays small).
    {
        QList<devcloud::SpeechAction> flood;
        for (int i = 0; i < 40; ++i) {
            flood.append(devcloud::SpeechAction::finalTokens({QString(100 * 1024, u't')}));
        }
        standIns.speech.queueScript(devcloud::SpeechScript{.afterConfiguration = flood});
        auto caller = std::make_shared<test::LoopbackRestCaller>(
            [&] { return server.url(devcloud::deploymentRestBasePath()); });
        auto tokens = std::make_shared<RealtimeTokenApiService>(caller, sharedClock);
        auto reporter = std::make_shared<test::RecordingReporter>();
        RealtimeWebSocketService service(tokens, sharedClock, reporter);
        bool ended = false;
        StreamSubscription events = service.events().listen([&](const TranscriptionEvent &event) {
            ended = ended || std::holds_alternative<TranscriptionError>(event);
        });
        const qint64 before = residentKilobytes();
        test::runTask(service.connect(RealtimeTranscriptionSessionConfig::fromPreferences(
                          {.language = LanguageEntity::de_CH, .terms = {}}, std::nullopt)),
                      60s);
        test::pumpUntil([&] { return ended; }, 120s);
        const qsizetype pending = service.takePendingText().size();
        report("app: 40 x 100 KiB of speech text without an end marker", before);
        std::printf("    session ended with an error: %s; pending text kept: %lld characters\n", ended ? "yes" : "no",
                    static_cast<long long>(pending));
        test::runTask(service.dispose());
    }
    return 0;
}

// How quickly a warm dictation gets going and how quickly its text comes back, on the
// real clock: the dictation engine over the capture plugin on the simulated audio
// system (a default microphone that hears a tone in real time) and devcloud as token
// issuer, speech service and correction API on loopback.
//
//   bin/dictation_latency_bench [runs]        (default 30)
//
// For each run, with the microphone paused and the speech connection open from the run
// before (a warm start):
//   press → capturing   startDictation called → the microphone captures again
//   press → first frame startDictation called → the first PCM frame arrives on the stand-in's socket
//                       (the first frame needs 120 ms of audio; the simulated microphone runs
//                       at 48 kHz like a real one, so the tap's 1024-frame buffers come every
//                       21.3 ms and the sixth, at 128 ms, completes the frame)
//   <fin> → text        the committed text of the last end marker leaves the speech client →
//                       the session delivers the corrected text (one correction round trip)
// and prints the median, the fastest and the slowest of each.

#include "packages/capturio_macos/capturio_macos_plugin.h"
#include "packages/capturio_platform_interface/record_platform.h"
#include "packages/common/features/appversion/app_environment.h"
#include "packages/common/features/realtime_transcription/realtime_transcription_repository.h"
#include "packages/common/features/realtime_transcription/realtime_websocket_service.h"
#include "packages/common/services_api/realtime_token_api_service.h"
#include "packages/common/services_api/test/loopback_rest_caller.h"
#include "packages/common/services_api/transcript_correction_api_service.h"
#include "platform/audio/pcm.h"
#include "platform/audio/sim/sim_audio_system.h"
#include "runtime/async/clock.h"
#include "runtime/channels/binary_messenger.h"
#include "testkit/testkit.h"
#include "tools/devcloud/speech_stand_in.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qv;
using namespace std::chrono_literals;

namespace {

// The speech client, noting when each committed text leaves it.
class TimedTransport final : public RealtimeTranscriptionService {
public:
    TimedTransport(std::unique_ptr<RealtimeTranscriptionService> inner, const QElapsedTimer &watch)
        : _inner(std::move(inner)), _watch(watch)
    {
        _feed = _inner->events().listen(
            [this](const TranscriptionEvent &event) {
                if (std::holds_alternative<TranscriptionCommittedText>(event)) {
                    lastCommitNs = _watch.nsecsElapsed();
                }
                _events.add(event);
            },
            [this](std::exception_ptr error) { _events.addError(error); }, [this] { _events.close(); });
    }

    Stream<TranscriptionEvent> events() override { return _events.stream(); }
    QCoro::Task<void> connect(RealtimeTranscriptionSessionConfig configuration) override
    {
        return _inner->connect(std::move(configuration));
    }
    bool isConfiguredFor(const RealtimeTranscriptionSessionConfig &configuration) const override
    {
        return _inner->isConfiguredFor(configuration);
    }
    void sendAudioChunk(const QByteArray &bytes) override { _inner->sendAudioChunk(bytes); }
    void finalizeSegment() override { _inner->finalizeSegment(); }
    QString takePendingText() override { return _inner->takePendingText(); }
    QCoro::Task<void> close() override { return _inner->close(); }
    QCoro::Task<void> dispose() override { return _inner->dispose(); }

    qint64 lastCommitNs = 0;

private:
    std::unique_ptr<RealtimeTranscriptionService> _inner;
    const QElapsedTimer &_watch;
    // Passed on within the same turn, so the engine sees them when it would without us.
    StreamController<TranscriptionEvent> _events = StreamController<TranscriptionEvent>::single(Delivery::Sync);
    StreamSubscription _feed;
};

// Runs the event loop until `condition` holds, looking at least every millisecond.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = 10s)
{
    QElapsedTimer waited;
    waited.start();
    QTimer tick;
    tick.setInterval(1ms);
    tick.start();
    while (!condition()) {
        if (waited.elapsed() > limit.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

struct Figures {
    const char *name;
    std::vector<double> milliseconds;

    void print() const
    {
        std::vector<double> sorted = milliseconds;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                                : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
        std::printf("%-22s median %7.2f ms   fastest %7.2f ms   slowest %7.2f ms   (%zu runs)\n", name, median,
                    sorted.front(), sorted.back(), sorted.size());
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    const auto sharedClock = std::make_shared<SystemClock>();
    SystemClock &clock = *sharedClock;
    devcloud::DevCloudServer server{clock};
    if (!server.listen(0)) {
        std::fprintf(stderr, "devcloud did not start\n");
        return 1;
    }
    devcloud::DictationStandIns standIns{server};
    auto caller = std::make_shared<test::LoopbackRestCaller>(
        [&server] { return server.url(devcloud::deploymentRestBasePath()); });
    auto tokens = std::make_shared<RealtimeTokenApiService>(caller, sharedClock);
    AppEnvironmentResolver environment{[]() -> QCoro::Task<PackageInfo> { co_return PackageInfo{"1.0.0", "1"}; }, {}};
    auto correction = std::make_shared<TranscriptCorrectionApiService>(caller, environment, sharedClock);

    platform::SimAudioSystem audio(clock);
    audio.addDevice({.objectId = 7, .uniqueId = QStringLiteral("mic-built-in"), .name = QStringLiteral("Built-in Mic"),
                     .transport = platform::transport::builtIn, .nominalRate = 48000.0,
                     .source = std::make_shared<platform::ToneSource>(440.0, 0.3)});
    audio.setDefaultInput(QStringLiteral("mic-built-in"));
    BinaryMessenger appEnd;
    BinaryMessenger hostEnd;
    BinaryMessenger::link(appEnd, hostEnd);
    capturio_macos::CapturioMacOsPlugin plugin(audio);
    plugin.registerWith(hostEnd);

    QElapsedTimer watch;
    watch.start();
    auto transport = std::make_unique<TimedTransport>(
        std::make_unique<RealtimeWebSocketService>(tokens, sharedClock, std::weak_ptr<ErrorReporter>()), watch);
    TimedTransport *timed = transport.get();
    RealtimeTranscriptionRepository::Dependencies dependencies;
    dependencies.transport = std::move(transport);
    dependencies.recordPlatform = std::make_shared<RecordPlatformImpl>(appEnd);
    dependencies.correction = correction;
    dependencies.clock = sharedClock;
    RealtimeTranscriptionRepository repository(std::move(dependencies));

    const auto configuration = RealtimeTranscriptionSessionConfig::fromPreferences({}, std::nullopt);
    const RealtimeTranscriptionRepository::ContextProvider noContext = []() -> QCoro::Task<std::optional<TranscriptContext>> {
        co_return std::nullopt;
    };
    const RealtimeTranscriptionRepository::SelectedText noSelection = []() -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };
    const auto frames = [&standIns] {
        const auto connections = standIns.speech.connections();
        return connections.isEmpty() ? 0 : connections.last()->audioFrames;
    };

    Figures capturing{"press -> capturing", {}};
    Figures firstFrame{"press -> first frame", {}};
    Figures commit{"<fin> -> text", {}};
    qint64 capturingNs = 0;
    auto capturingFeed = repository.capturing().changes().listen([&](bool now) {
        if (now) {
            capturingNs = watch.nsecsElapsed();
        }
    });

    // The first dictation opens the microphone and the connection; the measured ones are warm.
    for (int run = -1; run < runs; ++run) {
        const int framesBefore = frames();
        const qint64 pressed = watch.nsecsElapsed();
        std::shared_ptr<RealtimeDictationSession> session;
        try {
            session = test::runTask(repository.startDictation(configuration, noContext, noSelection), 10s);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "the dictation did not start: %s\n", e.what());
            return 1;
        }
        QString text;
        bool ended = false;
        qint64 committedNs = 0;
        auto feed = session->events().listen(
            [&](const TranscriptionEvent &event) {
                if (const auto *committed = std::get_if<TranscriptionCommittedText>(&event)) {
                    text = committed->text;
                    committedNs = watch.nsecsElapsed();
                }
            },
            {}, [&] { ended = true; });
        if (!waitFor([&] { return frames() > framesBefore; })) {
            std::fprintf(stderr, "no audio reached the speech service\n");
            return 1;
        }
        const qint64 firstFrameNs = watch.nsecsElapsed();
        // Half a second of speech, then the release.
        waitFor([] { return false; }, 500ms);
        test::runTask(session->stop(), 10s);
        if (!waitFor([&] { return ended; }) || text.isEmpty()) {
            std::fprintf(stderr, "the dictation brought no text\n");
            return 1;
        }
        if (run >= 0) {
            capturing.milliseconds.push_back((capturingNs - pressed) / 1e6);
            firstFrame.milliseconds.push_back((firstFrameNs - pressed) / 1e6);
            commit.milliseconds.push_back((committedNs - timed->lastCommitNs) / 1e6);
        }
    }
    capturing.print();
    firstFrame.print();
    commit.print();

    test::runTask(repository.dispose(), 10s);
    plugin.dispose();
    return 0;
}

// One dictation through every real part of the engine against devcloud: the user's
// settings and history over its GraphQL stand-in; the token, the speech socket with its
// fixed transcript and the correction over its dictation stand-ins; the shortcut chain
// and the text field behind the native channels; the capture plugin on the simulated
// audio system. Only the indicator window is a stand-in.

#include "apps/desktop/features/dictation/dictation_sound_repository.h"
#include "apps/desktop/features/dictation/dictation_use_case.h"
#include "apps/desktop/features/dictation_view/dictation_view_cubit.h"
#include "apps/desktop/features/microphone/microphone_selection_repository.h"
#include "packages/common/features/appversion/app_environment.h"
#include "packages/common/features/dictation/dictation_shortcut_repository.h"
#include "packages/common/features/dictation/dictation_shortcut_service.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/features/dictation_history/dictation_transcript_repository.h"
#include "packages/common/features/realtime_transcription/realtime_websocket_service.h"
#include "packages/common/features/realtime_transcription/test/simulated_capture.h"
#include "packages/common/features/settings/test/settings_test_support.h"
#include "packages/common/services/analytics/analytics_service.h"
#include "packages/common/services_api/realtime_token_api_service.h"
#include "packages/common/services_api/test/loopback_rest_caller.h"
#include "packages/common/services_api/transcript_correction_api_service.h"
#include "tools/devcloud/speech_stand_in.h"

#include <QCborArray>
#include <QtEndian>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::pumpPending;
using test::pumpUntil;
using test::runTask;

class SilentAnalytics final : public AnalyticsService {
public:
    QCoro::Task<void> logEvent(QString name, std::optional<AnalyticsParameters>) override
    {
        events << name;
        co_return;
    }
    QStringList events;
};

class SilentPlayer final : public SoundPlayer {
public:
    QCoro::Task<void> initialize() override { co_return; }
    QCoro::Task<SoundSource> loadAsset(QString) override { co_return SoundSource{1}; }
    void play(SoundSource) override {}
    QCoro::Task<void> disposeSource(SoundSource) override { co_return; }
    QCoro::Task<void> deinitialize() override { co_return; }
};

class KeptIndicator final : public DictationIndicatorControl {
public:
    void setLocation(std::optional<QString>) override {}
    void listenForActions() override {}
    QCoro::Task<bool> show() override { co_return true; }
    QCoro::Task<void> publish(DictationSnapshot snapshot) override
    {
        last = snapshot;
        co_return;
    }
    Stream<DictationIndicatorAction> actions() const override { return _actions.stream(); }
    Stream<QString> locationChanges() const override { return _locations.stream(); }
    DictationSnapshot last;

private:
    StreamController<DictationIndicatorAction> _actions =
        StreamController<DictationIndicatorAction>::broadcast(Delivery::Sync);
    StreamController<QString> _locations = StreamController<QString>::broadcast(Delivery::Sync);
};

QByteArray pcm(qsizetype bytes, qint16 value = 2000)
{
    QByteArray data(bytes, '\0');
    for (qsizetype i = 0; i + 1 < bytes; i += 2) {
        qToLittleEndian<qint16>(value, data.data() + i);
    }
    return data;
}

TEST(DictationEndToEnd, AHeldKeyDictatesIntoTheFieldAndTheTextLandsInTheHistory)
{
    // Shared: the speech engine's work holds the clock while it runs.
    std::shared_ptr<FakeClock> sharedClock = std::make_shared<FakeClock>();
    FakeClock &clock = *sharedClock;
    auto reporter = std::make_shared<test::RecordingReporter>();
    auto analytics = std::make_shared<SilentAnalytics>();

    // Settings and history.
    test::GraphQLBackEnd graphQL{clock};
    test::SignedInApp signedIn{graphQL.endpoint(), QStringLiteral("token-laptop"), QStringLiteral("sub-a"), clock, reporter};
    runTask(signedIn.repository->getUserSettingsOrDefault());
    runTask(signedIn.repository->updateTextSnippets(
        {TextSnippet{QStringLiteral("s1"), QStringLiteral("mfg"), QStringLiteral("Mit freundlichen Grüssen")}}));
    runTask(signedIn.repository->refresh());

    // Token, speech and correction.
    devcloud::DevCloudServer speechServer{clock};
    ASSERT_TRUE(speechServer.listen(0));
    devcloud::DictationStandIns standIns{speechServer};
    standIns.speech.setFixedTranscript(QStringLiteral("Befund unauffällig mfg"));
    auto caller = std::make_shared<test::LoopbackRestCaller>(
        [&speechServer] { return speechServer.url(devcloud::deploymentRestBasePath()); });
    AppEnvironmentResolver environment{[]() -> QCoro::Task<PackageInfo> { co_return PackageInfo{"1.4.0", "52"}; }, {}};
    test::SimulatedCapture capture{clock};

    // The native side: the shortcut monitor and the frontmost text field.
    BinaryMessenger app;
    BinaryMessenger host;
    BinaryMessenger::link(app, host);
    MethodChannel shortcutNative{QString(kDictationShortcutChannel), host};
    shortcutNative.setMethodCallHandler([](MethodCall) -> QCoro::Task<QCborValue> { co_return QCborValue(nullptr); });
    QString field = QStringLiteral("Thorax: ");
    MethodChannel textNative{QString::fromLatin1(kTextInsertionChannel), host};
    textNative.setMethodCallHandler([&field](MethodCall call) -> QCoro::Task<QCborValue> {
        if (call.method == u"selectedText") {
            co_return QCborValue(nullptr);
        }
        if (call.method == u"textAround") {
            co_return QCborArray{field, QString()};
        }
        field += call.arguments.toString();
        co_return QCborValue(nullptr);
    });

    PushToTalkShortcutService pushToTalk{analytics, KeyCombo::fn()};
    auto shortcuts = std::make_shared<DictationShortcutRepository>(app, pushToTalk, clock, reporter);
    shortcuts->initialize();

    RealtimeTranscriptionRepository::Dependencies engine;
    engine.transport = std::make_unique<RealtimeWebSocketService>(
        std::make_shared<RealtimeTokenApiService>(caller, sharedClock), sharedClock, reporter);
    engine.recordPlatform = capture.platform;
    engine.correction = std::make_shared<TranscriptCorrectionApiService>(caller, environment, sharedClock);
    engine.clock = sharedClock;
    engine.errors = reporter;
    engine.analytics = analytics;

    DictationUseCase::Parts parts;
    parts.microphones = std::make_shared<MicrophoneSelectionRepository>(capture.platform, clock, reporter);
    parts.settings = signedIn.repository;
    parts.shortcuts = shortcuts;
    parts.sounds = std::make_shared<DictationSoundRepository>(
        std::make_shared<DictationSoundService>(std::make_shared<SilentPlayer>(), reporter));
    parts.engine = std::make_unique<RealtimeDictationEngine>(std::move(engine));
    auto indicatorOwned = std::make_unique<KeptIndicator>();
    KeptIndicator *indicator = indicatorOwned.get();
    parts.indicator = std::move(indicatorOwned);
    parts.messenger = &app;
    parts.clock = &clock;
    parts.errors = reporter;
    parts.analytics = analytics;
    std::shared_ptr<DictationUseCase> useCase = DictationUseCase::create(std::move(parts));
    useCase->initialize();

    // The Dictation tab saves what is dictated.
    auto history = DictationTranscriptRepository::create(dictationTranscriptEntityService({signedIn.api, &clock, reporter}),
                                                         test::userIdFrom(signedIn.userId), clock, reporter);
    auto tab = std::make_shared<DictationViewCubit>(
        DictationViewCubit::Dictation::of(*useCase), history,
        DictationViewCubit::Messages{[] { return QStringLiteral("load"); }, [] { return QStringLiteral("update"); }},
        analytics, nullptr);
    tab->initialize();
    ASSERT_TRUE(pumpUntil([&] { return tab->state().fetchStatus == AsyncCommandStatus::completed; }));
    EXPECT_TRUE(tab->state().transcripts.isEmpty());

    // Hold the key, speak, release.
    runTask(shortcutNative.invokeMethod(QStringLiteral("pressed")));
    ASSERT_TRUE(pumpUntil([&] { return indicator->last.status == DictationStatus::recording; }));
    clock.advance(300ms);
    ASSERT_TRUE(capture.deliver(pcm(3840 * 2)));
    ASSERT_TRUE(pumpUntil([&] { return standIns.speech.connections().size() == 1; }));
    runTask(shortcutNative.invokeMethod(QStringLiteral("released")));
    ASSERT_TRUE(pumpUntil([&] { return indicator->last.finalizingCount == 1; }));
    // Time moves on while the engine drains, finalizes and corrects.
    for (int step = 0; step < 100 && field == QStringLiteral("Thorax: "); ++step) {
        pumpUntil([&] { return field != QStringLiteral("Thorax: "); }, 50ms);
        clock.advance(50ms);
    }
    ASSERT_NE(field, QStringLiteral("Thorax: ")) << reporter->reports.join(u'\n').toStdString();
    EXPECT_EQ(field, QStringLiteral("Thorax: Befund unauffällig Mit freundlichen Grüssen"));
    ASSERT_TRUE(pumpUntil([&] { return analytics->events.contains(QStringLiteral("dictation_saved")); }));

    // The history shows it once the back end lists it (at the latest with the refresh).
    clock.advance(DictationTranscriptRepository::kRefreshInterval);
    ASSERT_TRUE(pumpUntil([&] { return tab->state().transcripts.size() == 1; }));
    EXPECT_EQ(tab->state().transcripts[0].transcript, QStringLiteral("Befund unauffällig Mit freundlichen Grüssen"));
    EXPECT_TRUE(reporter->reports.isEmpty()) << reporter->reports.join(u'\n').toStdString();

    runTask(tab->close());
    runTask(useCase->dispose());
    runTask(shortcuts->dispose());
    pumpPending(20);
    clock.advance(TranscriptCorrectionApiService::kTimeLimit + 1s);
    pumpPending(20);
}

} // namespace
} // namespace qv

#pragma once

// One signed-in session for the onboarding: the settings store on devcloud's GraphQL
// stand-in, the shortcut chain against a stand-in of the native monitor, and the
// microphone selection and tester on the simulated capture plugin, whose device listing
// and capture start a test can hold open.
#include "apps/desktop/features/microphone/microphone_selection_repository.h"
#include "apps/desktop/features/onboarding/bloc/onboarding_cubit.h"
#include "apps/desktop/features/onboarding/repository/microphone_test_repository.h"
#include "packages/common/features/dictation/dictation_shortcut_repository.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/features/realtime_transcription/test/simulated_capture.h"
#include "packages/common/features/settings/test/settings_test_support.h"
#include "packages/localization/generated/translations.h"
#include "packages/localization/locale_settings.h"
#include "runtime/channels/method_channel.h"
#include "testkit/testkit.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>

namespace qv {

inline void PrintTo(OnboardingStep step, std::ostream *out) { *out << toString(step).toStdString(); }

namespace test {

// A door that calls wait at until the test opens it.
class Door {
public:
    bool closed = false;
    // Callers that came to the door so far.
    int arrived = 0;

    QCoro::Task<void> pass()
    {
        ++arrived;
        if (!closed) {
            co_return;
        }
        auto opened = _opened.stream().first();
        co_await std::move(opened);
    }

    void open()
    {
        closed = false;
        _opened.add(true);
    }

private:
    StreamController<bool> _opened = StreamController<bool>::broadcast(Delivery::Sync);
};

// The capture plugin's app end, with doors in front of the device listing and the
// capture start.
class HoldablePlatform final : public RecordPlatform {
public:
    explicit HoldablePlatform(std::shared_ptr<RecordPlatform> inner) : _inner(std::move(inner)) {}

    Door listing;
    Door starting;

    QCoro::Task<void> create(QString id) override { co_await _inner->create(id); }
    QCoro::Task<void> startStream(QString id, RecordConfig config) override
    {
        auto door = starting.pass();
        co_await std::move(door);
        co_await _inner->startStream(id, config);
    }
    QCoro::Task<std::optional<QString>> stop(QString id) override { co_return co_await _inner->stop(id); }
    QCoro::Task<void> pause(QString id) override { co_await _inner->pause(id); }
    QCoro::Task<void> resume(QString id) override { co_await _inner->resume(id); }
    QCoro::Task<bool> isRecording(QString id) override { co_return co_await _inner->isRecording(id); }
    QCoro::Task<QList<InputDevice>> listInputDevices(QString id) override
    {
        auto door = listing.pass();
        co_await std::move(door);
        co_return co_await _inner->listInputDevices(id);
    }
    QCoro::Task<void> dispose(QString id) override { co_await _inner->dispose(id); }
    QCoro::Task<bool> hasPermission(QString id, bool request) override
    {
        co_return co_await _inner->hasPermission(id, request);
    }
    Stream<QCborValue> stateEvents(const QString &id) override { return _inner->stateEvents(id); }
    // The chunks pass through a stream of ours, so that a test can break it. It listens
    // to the plugin's stream exactly while the recorder listens to it.
    Stream<QCborValue> recordEvents(const QString &id) override
    {
        _chunks = std::make_shared<StreamController<QCborValue>>(StreamController<QCborValue>::broadcast(Delivery::Sync));
        std::weak_ptr<StreamController<QCborValue>> chunks = _chunks;
        const Stream<QCborValue> inner = _inner->recordEvents(id);
        auto feed = std::make_shared<StreamSubscription>();
        _chunks->setOnFirstListener([feed, inner, chunks] {
            *feed = inner.listen(
                [chunks](const QCborValue &chunk) {
                    if (auto c = chunks.lock()) {
                        c->add(chunk);
                    }
                },
                [chunks](std::exception_ptr error) {
                    if (auto c = chunks.lock()) {
                        c->addError(error);
                    }
                });
        });
        _chunks->setOnLastListenerGone([feed] { feed->cancel(); });
        return _chunks->stream();
    }

    // The running capture's chunk stream reports a failure, as the native end does when
    // the device goes away.
    void breakRecording()
    {
        _chunks->addError(std::make_exception_ptr(
            PlatformException(QStringLiteral("record"), QStringLiteral("The device stopped."), QCborValue())));
    }
    void setConfigChangedHandler(const QString &id, std::function<void(const RecordConfig &)> handler) override
    {
        _inner->setConfigChangedHandler(id, std::move(handler));
    }

private:
    std::shared_ptr<RecordPlatform> _inner;
    std::shared_ptr<StreamController<QCborValue>> _chunks;
};

// 16-bit mono PCM of `samples` samples, each `amplitude` (0 to 1) of full scale: its level
// is the amplitude.
inline QByteArray pcmAt(double amplitude, int samples = 1600)
{
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    const auto value = qint16(std::lround(amplitude * 32767));
    for (int i = 0; i < samples; ++i) {
        qToLittleEndian<qint16>(value, pcm.data() + 2 * i);
    }
    return pcm;
}

class SilentAnalytics : public AnalyticsService {
public:
    QCoro::Task<void> logEvent(QString, std::optional<AnalyticsParameters>) override { co_return; }
};

class CountingObserver : public CubitObserver {
public:
    void onError(const QString &typeName, std::exception_ptr error) override
    {
        errors << typeName + QStringLiteral(": ") + describeError(error);
    }
    QStringList errors;
};

class OnboardingSession : public ::testing::Test {
protected:
    OnboardingSession()
    {
        native.setMethodCallHandler([](MethodCall) -> QCoro::Task<QCborValue> { co_return QCborValue(nullptr); });
        shortcutRepository->initialize();
        runTask(locale.useDeviceLocale());
        runTask(settings.repository->refresh());
    }

    ~OnboardingSession() override
    {
        if (cubit && !cubit->isClosed()) {
            runTask(cubit->close());
        }
        runTask(shortcutRepository->dispose());
        runTask(microphones->dispose());
        pumpPending();
    }

    std::shared_ptr<OnboardingCubit> makeCubit()
    {
        OnboardingCubit::Parts parts{.shortcuts = shortcutRepository,
                                     .microphones = microphones,
                                     .settings = settings.repository,
                                     .microphoneTester = [this] {
                                         return std::make_shared<MicrophoneTestRepository>(platform, reporter);
                                     },
                                     .texts = [this]() -> const Translations & { return locale.t(); },
                                     .observer = &observer,
                                     .errors = reporter};
        cubit = std::make_shared<OnboardingCubit>(std::move(parts));
        return cubit;
    }

    const OnboardingState &state() const { return cubit->state(); }

    // A fresh state holder for a new user: the last one closed and, when it completed,
    // its stored flag taken back once its write is done.
    void restart()
    {
        const bool completed = cubit->state().completed;
        runTask(cubit->close());
        if (completed) {
            ASSERT_TRUE(pumpUntil([&] {
                const auto &cached = settings.repository->cachedSettings();
                return cached && cached->desktopOnboardingCompleted == true;
            }));
            UserSettingsUpdate reset;
            reset.desktopOnboardingCompleted = false;
            runTask(settings.repository->updateUserSettings(reset));
        }
        makeCubit();
        runTask(cubit->initialize());
    }

    // The native monitor reports the combination down ("pressed") or up ("released").
    void nativeSays(const char *method)
    {
        runTask(native.invokeMethod(QString::fromUtf8(method)));
        pumpPending();
    }

    // What the native monitor reports for a double tap: a quick tap, then a press again.
    void doubleTap()
    {
        nativeSays("pressed");
        clock.advance(std::chrono::milliseconds(50));
        nativeSays("released");
        clock.advance(std::chrono::milliseconds(100));
        nativeSays("pressed");
        clock.advance(std::chrono::milliseconds(50));
        nativeSays("released");
    }

    // Waits until the test's capture is listened to and hands it one chunk at `level`.
    void speak(double level)
    {
        const QList<double> before = state().microphoneLevels;
        ASSERT_TRUE(capture.deliver(pcmAt(level)));
        ASSERT_TRUE(pumpUntil([&] { return state().microphoneLevels != before; }));
        EXPECT_NEAR(state().microphoneLevels.last(), level, 1e-3);
    }

    // On the microphone test with capture running (goals chosen first).
    void enterMicrophoneTest()
    {
        if (state().goals.isEmpty()) {
            cubit->toggleGoal(OnboardingGoal::takingNotes);
        }
        runTask(cubit->confirmGoals());
        ASSERT_EQ(state().step, OnboardingStep::microphoneTest);
    }

    // Walks forward to `step` through the operations of the steps before it.
    void walkTo(OnboardingStep step)
    {
        if (step == OnboardingStep::goals) {
            return;
        }
        enterMicrophoneTest();
        if (step == OnboardingStep::microphoneTest) {
            return;
        }
        runTask(cubit->confirmMicrophoneTest());
        if (step == OnboardingStep::shortcutTest) {
            return;
        }
        runTask(cubit->confirmShortcutTest());
        if (step == OnboardingStep::doubleTapShortcutTest) {
            return;
        }
        runTask(cubit->confirmDoubleTapShortcutTest());
        if (step == OnboardingStep::practice) {
            return;
        }
        cubit->updatePracticeText(QStringLiteral("Hello"));
        runTask(cubit->confirmPractice());
    }

    bool captureRunning() const { return capture.isRecording(); }

    // Shared: the speech engine's work holds the clock while it runs.
    std::shared_ptr<FakeClock> sharedClock = std::make_shared<FakeClock>();
    FakeClock &clock = *sharedClock;
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    CountingObserver observer;
    LocaleSettings locale{*reporter, [] { return QStringList{QStringLiteral("en-GB")}; }};
    GraphQLBackEnd backEnd{clock};
    SignedInApp settings{backEnd.endpoint(), QStringLiteral("token-laptop"), QStringLiteral("sub-a"), clock, reporter};
    SimulatedCapture capture{clock};
    std::shared_ptr<HoldablePlatform> platform = std::make_shared<HoldablePlatform>(capture.platform);
    std::shared_ptr<MicrophoneSelectionRepository> microphones =
        std::make_shared<MicrophoneSelectionRepository>(platform, clock, reporter);
    MethodChannel native{QString(kDictationShortcutChannel), capture.host};
    std::shared_ptr<SilentAnalytics> analytics = std::make_shared<SilentAnalytics>();
    PushToTalkShortcutService shortcuts{analytics, KeyCombo::fn()};
    std::shared_ptr<DictationShortcutRepository> shortcutRepository =
        std::make_shared<DictationShortcutRepository>(capture.app, shortcuts, clock, reporter);
    std::shared_ptr<OnboardingCubit> cubit;
};

} // namespace test
} // namespace qv

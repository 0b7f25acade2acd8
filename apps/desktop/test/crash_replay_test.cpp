// The session replay as the app composes it: the running main instance records its
// window; a handled error there reaches the crash-reporting service (devcloud) with the
// last seconds of the window as a replay linked to it, every frame masked; the
// indicator instance records and sends no replay.

#include "apps/desktop/services/sentry_service.h"
#include "apps/desktop/test/app_test_support.h"
#include "apps/desktop/main.h"
#include "packages/crash_reporting/test/replay_envelope.h"
#include "runtime/core/json.h"
#include "testkit/pixels.h"
#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/telemetry_collectors.h"

#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::apptest;

namespace {

// The window's text in this test: a colour nothing else on the screen has.
const QColor kTextColour(255, 0, 255);
constexpr int kColourTolerance = 70;

bool showsTextColour(const QImage &image)
{
    return !test::colourBox(image, image.rect(), kTextColour, kColourTolerance).isEmpty();
}

using Envelope = devcloud::CrashCollector::Envelope;

// The replays that arrived, each with the ids of the errors it names.
struct ArrivedReplay {
    Json event;
    QByteArray recording;
};

QList<ArrivedReplay> replays(const devcloud::CrashCollector &crashes)
{
    QList<ArrivedReplay> found;
    for (const Envelope &envelope : crashes.received()) {
        const auto *event = envelope.item(QStringLiteral("replay_event"));
        const auto *recording = envelope.item(QStringLiteral("replay_recording"));
        if (event || recording) {
            found.append({event ? *event->json : Json(), recording ? recording->payload : QByteArray()});
        }
    }
    return found;
}

bool names(const ArrivedReplay &replay, const Json &errorId)
{
    const Json &ids = replay.event["error_ids"];
    return std::find(ids.begin(), ids.end(), errorId) != ids.end();
}

// The event of the error with this text, once it has arrived.
std::optional<Json> errorEvent(const devcloud::CrashCollector &crashes, const std::string &text)
{
    for (const Envelope &envelope : crashes.envelopes()) {
        const Json &event = *envelope.event;
        if (event.contains("exception") && event["exception"]["values"][0]["value"] == text) {
            return event;
        }
    }
    return std::nullopt;
}

std::set<std::string> eventIds(const devcloud::CrashCollector &crashes)
{
    std::set<std::string> ids;
    for (const Envelope &envelope : crashes.envelopes()) {
        ids.insert((*envelope.event)["event_id"].get<std::string>());
    }
    return ids;
}

class CrashReplayInApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(server.listen(0));
        port.emplace("DEVCLOUD_PORT", QByteArray::number(server.port()));
        // The crash outbox and every other file of the run in a home of the test's own.
        homeVariable.emplace("HOME", home.path().toUtf8());
        mainHost.resize(1000, 700);
        mainHost.show();
        main = &runtime.startMainInstance(&mainHost);
        ASSERT_TRUE(test::pumpUntil([&] { return main->rootView() != nullptr; }));

        // Text in the known colour: the app's own texts where its palette decides their
        // colour, and a line of the kind the user's data would be.
        QPalette palette = mainHost.palette();
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            palette.setColor(role, kTextColour);
        }
        mainHost.setPalette(palette);
        patient = new QLabel(QStringLiteral("Jane Roe, born 12.03.1970: left knee pain"), main->rootView());
        patient->setStyleSheet(QStringLiteral("color: #ff00ff; font-size: 28px"));
        patient->move(40, 40);
        patient->adjustSize();
        patient->show();
        patient->raise();
        test::pumpPending();
        ASSERT_TRUE(showsTextColour(mainHost.grab().toImage())) << "the window shows the text unmasked";
    }

    SentryService &sentryOf(UiInstance &instance) { return AppContext::of(instance).sentry(); }

    // Works in the window (its text changes, as while the user types) until the main
    // instance's ring holds `frames` frames: the recorder records changes only.
    bool recorded(std::size_t frames)
    {
        crash::ReplayRecorder *recorder = sentryOf(*main).replayRecorder();
        int typed = 0;
        return recorder && test::pumpUntil([&] {
            patient->setText(QStringLiteral("Jane Roe, born 12.03.1970: left knee pain, day %1").arg(++typed % 10));
            patient->adjustSize();
            return recorder->bufferedFrames() >= frames;
        });
    }

    void reportError(UiInstance &instance, const std::string &text)
    {
        AppContext::of(instance).errors().captureHandledError(std::make_exception_ptr(Error(text)),
                                                              QStringLiteral("ReplayTest"));
    }

    QTemporaryDir home;
    devcloud::DevCloudServer server;
    devcloud::TelemetryCollectors telemetry{server};
    std::optional<ScopedEnvironment> port;
    std::optional<ScopedEnvironment> homeVariable;
    QWidget mainHost;
    Runtime runtime{&quorvane_app_main};
    UiInstance *main = nullptr;
    QLabel *patient = nullptr;
};

TEST_F(CrashReplayInApp, AHandledErrorTakesTheMaskedLastSecondsWithIt)
{
    ASSERT_TRUE(recorded(3));
    // Whatever the start-up reported took a replay with it; nothing else did.
    const std::set<std::string> reported = eventIds(telemetry.crashes);
    for (const ArrivedReplay &replay : replays(telemetry.crashes)) {
        for (const Json &id : replay.event["error_ids"]) {
            EXPECT_TRUE(reported.contains(id.get<std::string>())) << "a replay without its error";
        }
    }
    const qsizetype replaysBefore = replays(telemetry.crashes).size();

    const std::string text = "The dictation could not be saved (replay test).";
    reportError(*main, text);
    std::optional<Json> error;
    ASSERT_TRUE(test::pumpUntil([&] {
        error = errorEvent(telemetry.crashes, text);
        return error && replays(telemetry.crashes).size() > replaysBefore;
    }));
    const ArrivedReplay replay = replays(telemetry.crashes).last();

    const std::string replayId = (*error)["contexts"]["replay"]["replay_id"].get<std::string>();
    EXPECT_EQ((*error)["tags"]["replay_id"], replayId);
    EXPECT_EQ(replay.event["replay_id"], replayId);
    EXPECT_EQ(replay.event["error_ids"], Json::array({(*error)["event_id"]}));
    EXPECT_EQ(replay.event["replay_type"], "buffer");
    EXPECT_EQ(replay.event["contexts"]["replay"]["error_sample_rate"], 1.0);
    EXPECT_EQ(replay.event["contexts"]["replay"]["session_sample_rate"], 0.0);
    EXPECT_LE(replay.recording.size(), crash::ReplayRecorder::kMaxRecordingBytes);

    const QList<QImage> frames = crash::test::recordingFrames(replay.recording);
    ASSERT_GE(frames.size(), 3);
    for (qsizetype i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(frames[i].isNull()) << "every frame decodes";
        EXPECT_LE(frames[i].width(), 800);
        EXPECT_FALSE(showsTextColour(frames[i])) << "no pixel of the window's text";
    }
}

TEST_F(CrashReplayInApp, TheIndicatorInstanceSendsNoReplay)
{
    const int indicatorId = test::runTask(runtime.createWindow(QStringLiteral("dictation-indicator")));
    UiInstance &indicator = *runtime.instance(indicatorId);
    ASSERT_TRUE(test::pumpUntil([&] { return indicator.rootView() != nullptr; }));
    EXPECT_EQ(sentryOf(indicator).replayRecorder(), nullptr);
    ASSERT_TRUE(recorded(2)) << "while the main instance records";

    const std::string indicatorText = "The indicator failed (replay test).";
    reportError(indicator, indicatorText);
    std::optional<Json> indicatorError;
    ASSERT_TRUE(test::pumpUntil([&] { return (indicatorError = errorEvent(telemetry.crashes, indicatorText)).has_value(); }));
    EXPECT_FALSE((*indicatorError)["contexts"].contains("replay"));
    EXPECT_FALSE((*indicatorError).contains("tags") && (*indicatorError)["tags"].contains("replay_id"));

    // The main instance's error, sent after it, takes the main window's replay; no
    // replay names the indicator's error. (Errors of the main instance before it may
    // have taken the frames recorded so far: each frame goes with one error only.)
    ASSERT_TRUE(recorded(1));
    const std::string mainText = "The main window failed (replay test).";
    reportError(*main, mainText);
    std::optional<Json> mainError;
    ASSERT_TRUE(test::pumpUntil([&] {
        mainError = errorEvent(telemetry.crashes, mainText);
        if (!mainError) {
            return false;
        }
        for (const ArrivedReplay &replay : replays(telemetry.crashes)) {
            if (names(replay, (*mainError)["event_id"])) {
                return true;
            }
        }
        return false;
    }));
    for (const ArrivedReplay &replay : replays(telemetry.crashes)) {
        EXPECT_FALSE(names(replay, (*indicatorError)["event_id"]));
    }
}

} // namespace

// The session replay: frames masked on the way into the ring, the ring's bounds, and the
// replay that goes with an error (and only with an error).

#include "packages/crash_reporting/crash_reporting_client.h"
#include "packages/crash_reporting/replay_recorder.h"
#include "packages/crash_reporting/test/recording_transport.h"
#include "packages/crash_reporting/test/replay_envelope.h"
#include "runtime/async/fake_clock.h"
#include "testkit/pixels.h"
#include "testkit/testkit.h"

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace qv::crash {
namespace {

using namespace std::chrono_literals;

// The user's text in these tests: a colour nothing else on the screen has.
const QColor kTextColour(255, 0, 255);
// JPEG moves colours a little; a pixel this close to the text's colour counts as text.
constexpr int kColourTolerance = 70;

bool showsTextColour(const QImage &image)
{
    return !qv::test::colourBox(image, image.rect(), kTextColour, kColourTolerance).isEmpty();
}

QPixmap filledPixmap(QSize size)
{
    QPixmap pixmap(size);
    pixmap.fill(kTextColour);
    return pixmap;
}

// Draws its text itself, as custom widgets do.
class PaintedText final : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(kTextColour);
        painter.setFont(QFont(font().family(), 20));
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Patient: Jane Roe"));
    }
};

// Draws a picture of its text: text that reaches the screen as an image.
class CachedText final : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        QImage cache(size(), QImage::Format_ARGB32_Premultiplied);
        cache.fill(Qt::white);
        QPainter cachePainter(&cache);
        cachePainter.setPen(kTextColour);
        cachePainter.drawText(cache.rect(), Qt::AlignCenter, QStringLiteral("Diagnosis"));
        cachePainter.end();
        QPainter painter(this);
        painter.drawImage(0, 0, cache);
    }
};

// A window of the app with one kind of content.
struct Window {
    QWidget window;
    QVBoxLayout *layout = new QVBoxLayout(&window);

    Window()
    {
        window.resize(420, 300);
        QPalette palette = window.palette();
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            palette.setColor(role, kTextColour);
        }
        window.setPalette(palette);
    }
    void show()
    {
        window.show();
        qv::test::pumpPending();
    }
};

TEST(ReplayFrames, NoTextOrImageReachesAFrame)
{
    struct Case {
        const char *name;
        std::function<QWidget *()> make;
    };
    const Case cases[] = {
        {"label", [] { return new QLabel(QStringLiteral("Dictated: left knee pain")); }},
        {"styled label", [] {
             auto *label = new QLabel(QStringLiteral("Jane Roe, born 1970"));
             label->setStyleSheet(QStringLiteral("color: #ff00ff; font-size: 24px"));
             return label;
         }},
        {"rich text", [] { return new QLabel(QStringLiteral("<b>Findings</b> <i>unremarkable</i>")); }},
        {"line edit", [] { return new QLineEdit(QStringLiteral("jane.roe@example.org")); }},
        {"text edit", [] { return new QTextEdit(QStringLiteral("The patient reports\nintermittent pain.")); }},
        {"button with icon", [] {
             auto *button = new QPushButton(QIcon(filledPixmap({32, 32})), QStringLiteral("Send report"));
             button->setIconSize({32, 32});
             return button;
         }},
        {"list", [] {
             auto *list = new QListWidget;
             list->addItems({QStringLiteral("Snippet one"), QStringLiteral("Snippet two")});
             for (int row = 0; row < list->count(); ++row) {
                 list->item(row)->setForeground(kTextColour);
             }
             return list;
         }},
        {"picture", [] {
             auto *label = new QLabel;
             label->setPixmap(filledPixmap({120, 80}));
             return label;
         }},
        {"custom-drawn text", [] { return new PaintedText; }},
        {"text drawn as an image", [] { return new CachedText; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Window window;
        window.layout->addWidget(c.make());
        window.show();
        ASSERT_TRUE(showsTextColour(window.window.grab().toImage())) << "the window shows its text unmasked";

        for (double scale : {1.0, 0.5}) {
            const QImage frame = renderMaskedWindow(&window.window, scale);
            EXPECT_EQ(frame.size(), (QSizeF(window.window.size()) * scale).toSize());
            EXPECT_FALSE(showsTextColour(frame)) << "at scale " << scale;
            EXPECT_FALSE(qv::test::colourBox(frame, frame.rect(), QColor::fromRgb(kReplayMaskColor), 4).isEmpty())
                << "a block stands where the content was";
        }
    }
}

TEST(ReplayFrames, TheWindowsDialogsAreMaskedWithIt)
{
    Window window;
    window.layout->addWidget(new QLabel(QStringLiteral("Main")));
    window.show();
    QDialog dialog(&window.window);
    dialog.setPalette(window.window.palette());
    auto *text = new QLabel(QStringLiteral("Dictionary entry: Roe"), &dialog);
    text->setStyleSheet(QStringLiteral("color: #ff00ff; font-size: 30px"));
    dialog.resize(300, 120);
    dialog.show();
    qv::test::pumpPending();
    ASSERT_TRUE(showsTextColour(dialog.grab().toImage()));

    const QImage frame = renderMaskedWindow(&window.window, 1.0);
    EXPECT_FALSE(showsTextColour(frame));
}

class ReplayRecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.layout->addWidget(new QLabel(QStringLiteral("Ward 3")));
        window.show();
    }

    Window window;
    FakeClock clock;
};

TEST_F(ReplayRecorderTest, TheRingHoldsTheLastSecondsWithinItsBytes)
{
    ReplayRecorder::Settings settings;
    ReplayRecorder byAge([this] { return &window.window; }, clock, settings);
    for (int second = 0; second < 90; ++second) {
        ASSERT_TRUE(byAge.captureFrame());
        clock.advance(1s);
    }
    EXPECT_LE(byAge.bufferedBytes(), settings.maxBytes);
    std::vector<ReplayFrame> frames = byAge.takeFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_GE(frames.front().timestamp, clock.now() - settings.window) << "nothing older than the window";
    EXPECT_GE(frames.size(), 29u);
    EXPECT_EQ(frames.back().size.width(), window.window.width()) << "a small window is kept at its size";
    EXPECT_EQ(byAge.bufferedFrames(), 0u) << "taken frames are not given twice";
    EXPECT_TRUE(byAge.takeFrames().empty());

    settings.maxBytes = frames.front().jpeg.size() * 3;
    ReplayRecorder bySize([this] { return &window.window; }, clock, settings);
    for (int second = 0; second < 10; ++second) {
        bySize.captureFrame();
        clock.advance(1s);
    }
    EXPECT_LE(bySize.bufferedBytes(), settings.maxBytes);
    EXPECT_LE(bySize.bufferedFrames(), 3u);

    bySize.takeFrames();
    ASSERT_TRUE(bySize.captureFrame());
    clock.advance(2 * settings.window);
    EXPECT_EQ(bySize.takeFrames().size(), 1u) << "the newest frame stays while the window shows it";

    settings.maxWidth = 100;
    ReplayRecorder small([this] { return &window.window; }, clock, settings);
    ASSERT_TRUE(small.captureFrame());
    EXPECT_EQ(small.takeFrames().front().size.width(), 100) << "wide windows are scaled down";
}

TEST_F(ReplayRecorderTest, NothingIsRecordedWithoutAVisibleWindow)
{
    QWidget *current = nullptr;
    ReplayRecorder recorder([&current] { return current; }, clock);
    EXPECT_FALSE(recorder.captureFrame()) << "no window yet";
    QWidget hidden;
    current = &hidden;
    EXPECT_FALSE(recorder.captureFrame()) << "a hidden window";
    current = &window.window;
    EXPECT_TRUE(recorder.captureFrame());
    EXPECT_EQ(recorder.bufferedFrames(), 1u);
}

TEST_F(ReplayRecorderTest, AStillWindowIsRecordedOnceAndEachChangeAgain)
{
    SystemClock realTime;
    ReplayRecorder::Settings settings;
    settings.interval = 20ms;
    auto *line = new QLabel(QStringLiteral("first"));
    window.layout->addWidget(line);
    qv::test::pumpPending();
    ReplayRecorder recorder([this] { return &window.window; }, realTime, settings);
    recorder.start();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return recorder.bufferedFrames() == 1; }));
    // Ten intervals of a window that stands still (recording it must not count as a change).
    QElapsedTimer still;
    still.start();
    while (still.elapsed() < 10 * settings.interval.count()) {
        qv::test::pumpPending();
    }
    EXPECT_EQ(recorder.bufferedFrames(), 1u);

    line->setText(QStringLiteral("second"));
    ASSERT_TRUE(qv::test::pumpUntil([&] { return recorder.bufferedFrames() == 2; }));
    recorder.stop();
    line->setText(QStringLiteral("third"));
    qv::test::pumpPending(20);
    EXPECT_EQ(recorder.bufferedFrames(), 2u) << "a stopped recorder records nothing";
}

// Frames prepared by the test, taken once.
class FixedFrames final : public ReplaySource {
public:
    std::vector<ReplayFrame> takeFrames() override { return std::exchange(frames, {}); }
    std::vector<ReplayFrame> frames;
};

class ReplayOnErrorTest : public ::testing::Test {
protected:
    std::unique_ptr<CrashReportingClient> makeClient(BeforeSend beforeSend = {}, double rate = 1.0)
    {
        ClientOptions options;
        options.dsn = Dsn::parse(QStringLiteral("http://0123456789abcdef0123456789abcdef@127.0.0.1:1/1"));
        options.environment = QStringLiteral("prd");
        options.beforeSend = std::move(beforeSend);
        options.replay = source;
        options.replayOnErrorSampleRate = rate;
        return std::make_unique<CrashReportingClient>(options, clock, transport, EnvelopeOutbox());
    }
    void record(int count)
    {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::gray);
        for (int i = 0; i < count; ++i) {
            QByteArray jpeg;
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "JPEG", 30);
            source->frames.push_back(ReplayFrame{clock.now() + i * 1s, image.size(), jpeg});
        }
    }
    std::optional<QString> captureError(CrashReportingClient &client)
    {
        return qv::test::runTask(
            client.captureException(std::make_exception_ptr(Error("It failed.")), StackTrace::current()));
    }

    FakeClock clock;
    std::shared_ptr<FixedFrames> source = std::make_shared<FixedFrames>();
    std::shared_ptr<test::RecordingTransport> transport = std::make_shared<test::RecordingTransport>();
};

TEST_F(ReplayOnErrorTest, AnErrorTakesTheRecordedSecondsAsItsReplay)
{
    auto client = makeClient();
    record(3);
    const std::optional<QString> eventId = captureError(*client);
    ASSERT_TRUE(eventId);
    ASSERT_EQ(transport->sent.size(), 2u) << "the error, then its replay";

    const test::EnvelopeItems error = test::readEnvelopeItems(transport->sent[0]);
    const Json event = Json::parse(error.items.at(0).payload.toStdString());
    const std::string replayId = client->replayId().toStdString();
    EXPECT_EQ(event["contexts"]["replay"]["replay_id"], replayId);
    EXPECT_EQ(event["tags"]["replay_id"], replayId);

    const test::EnvelopeItems replay = test::readEnvelopeItems(transport->sent[1]);
    ASSERT_NE(replay.item("replay_event"), nullptr);
    ASSERT_NE(replay.item("replay_recording"), nullptr);
    const Json replayEvent = Json::parse(replay.item("replay_event")->payload.toStdString());
    EXPECT_EQ(replayEvent["replay_id"], replayId);
    EXPECT_EQ(replayEvent["segment_id"], 0);
    EXPECT_EQ(replayEvent["replay_type"], "buffer");
    EXPECT_EQ(replayEvent["error_ids"], Json::array({eventId->toStdString()}));
    EXPECT_EQ(replayEvent["contexts"]["replay"]["session_sample_rate"], 0.0);
    const QByteArray &recording = replay.item("replay_recording")->payload;
    EXPECT_TRUE(recording.startsWith(R"({"segment_id":0})" "\n"));
    const QList<QImage> frames = test::recordingFrames(recording);
    ASSERT_EQ(frames.size(), 3);
    EXPECT_EQ(frames[0].size(), QSize(64, 48));

    record(1);
    captureError(*client);
    ASSERT_EQ(transport->sent.size(), 4u);
    const Json next = Json::parse(test::readEnvelopeItems(transport->sent[3]).item("replay_event")->payload.toStdString());
    EXPECT_EQ(next["replay_id"], replayId) << "one replay per session";
    EXPECT_EQ(next["segment_id"], 1);
}

TEST_F(ReplayOnErrorTest, NothingOfTheScreenGoesWithoutAnError)
{
    struct Case {
        const char *name;
        BeforeSend beforeSend;
        double rate;
        int frames;
        bool message;
    };
    const Case cases[] = {
        {"a message", {}, 1.0, 2, true},
        {"an error the filter drops", [](CrashEvent) { return std::nullopt; }, 1.0, 2, false},
        {"an error with nothing recorded", {}, 1.0, 0, false},
        {"replays not sampled", {}, 0.0, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transport->sent.clear();
        source->frames.clear();
        auto client = makeClient(c.beforeSend, c.rate);
        record(c.frames);
        if (c.message) {
            qv::test::runTask(client->captureMessage(QStringLiteral("Started.")));
        } else {
            captureError(*client);
        }
        for (const QByteArray &envelope : transport->sent) {
            const test::EnvelopeItems items = test::readEnvelopeItems(envelope);
            EXPECT_EQ(items.item("replay_event"), nullptr);
            EXPECT_EQ(items.item("replay_recording"), nullptr);
            EXPECT_FALSE(Json::parse(items.items.at(0).payload.toStdString())["contexts"].contains("replay"));
        }
        EXPECT_EQ(source->frames.size(), size_t(c.frames)) << "the ring keeps its frames for a later error";
    }
}

} // namespace
} // namespace qv::crash

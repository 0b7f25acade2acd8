#include "packages/capturio_macos/recorder.h"
#include "packages/capturio_macos/recorder_file_delegate.h"
#include "packages/capturio_macos/recorder_format_extension.h"
#include "packages/capturio_macos/serial_queue.h"
#include "packages/capturio_macos/test/audio_test_support.h"
#include "packages/capturio_macos/test/capture_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace qv::capturio_macos::test {
namespace {

using platform::PcmFormat;

const QString kFileRecorder = QStringLiteral("r1");

RecordConfig configOf(const char *encoder, int rate = 44100, int channels = 2, int bitRate = 128000)
{
    return RecordConfig(QString::fromLatin1(encoder), bitRate, rate, channels, std::nullopt, false, false, false, std::nullopt);
}

TEST(OutputSettings, InitialSettingsPerEncoder)
{
    struct Case {
        const char *encoder;
        int channels;
        const char *settings;
    };
    const Case cases[] = {
        {"aacLc", 2, "AVEncoderAudioQualityKey=96 AVEncoderBitRateKey=128000 AVFormatIDKey='aac ' AVNumberOfChannelsKey=2 AVSampleRateKey=44100"},
        {"aacEld", 1, "AVEncoderAudioQualityKey=96 AVEncoderBitRateKey=128000 AVFormatIDKey='aace' AVNumberOfChannelsKey=1 AVSampleRateKey=44100"},
        {"aacHe", 1, "AVEncoderAudioQualityKey=96 AVEncoderBitRateKey=128000 AVFormatIDKey='aach' AVNumberOfChannelsKey=1 AVSampleRateKey=44100"},
        {"aacHe", 2, "AVEncoderAudioQualityKey=96 AVEncoderBitRateKey=128000 AVFormatIDKey='aacp' AVNumberOfChannelsKey=2 AVSampleRateKey=44100"},
        {"amrNb", 2, "AVEncoderAudioQualityKey=96 AVEncoderBitRateKey=128000 AVFormatIDKey='samr' AVNumberOfChannelsKey=1 AVSampleRateKey=8000"},
        {"amrWb", 2, "AVEncoderAudioQualityKey=96 AVEncoderBitRateKey=128000 AVFormatIDKey='sawb' AVNumberOfChannelsKey=1 AVSampleRateKey=16000"},
        {"opus", 2, "AVEncoderAudioQualityKey=96 AVEncoderBitRateKey=128000 AVFormatIDKey='opus' AVNumberOfChannelsKey=2 AVSampleRateKey=44100"},
        {"flac", 2, "AVEncoderAudioQualityKey=96 AVFormatIDKey='flac' AVNumberOfChannelsKey=2 AVSampleRateKey=44100"},
        {"pcm16bits", 2, "AVFormatIDKey='lpcm' AVLinearPCMBitDepthKey=16 AVLinearPCMIsBigEndianKey=false AVLinearPCMIsFloatKey=false "
                         "AVLinearPCMIsNonInterleaved=false AVNumberOfChannelsKey=2 AVSampleRateKey=44100"},
        {"wav", 1, "AVFormatIDKey='lpcm' AVLinearPCMBitDepthKey=16 AVLinearPCMIsBigEndianKey=false AVLinearPCMIsFloatKey=false "
                   "AVLinearPCMIsNonInterleaved=false AVNumberOfChannelsKey=1 AVSampleRateKey=44100"},
        {"mp3", 2, "AVEncoderAudioQualityKey=96 AVEncoderBitRateKey=128000 AVFormatIDKey='aac ' AVNumberOfChannelsKey=2 AVSampleRateKey=44100"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(describeSettings(initialOutputSettings(configOf(c.encoder, 44100, c.channels))).toStdString(), c.settings)
            << c.encoder << " " << c.channels;
    }
}

TEST(OutputSettings, FileTypeByFormat)
{
    struct Case {
        const char *encoder;
        AudioFileType type;
    };
    const Case cases[] = {
        {"wav", AudioFileType::wave},      {"pcm16bits", AudioFileType::wave}, {"opus", AudioFileType::coreAudioFormat},
        {"amrNb", AudioFileType::threeGpp}, {"amrWb", AudioFileType::threeGpp}, {"aacLc", AudioFileType::appleM4A},
        {"aacHe", AudioFileType::appleM4A}, {"flac", AudioFileType::appleM4A}, {"anything", AudioFileType::appleM4A},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(getFileTypeFromSettings(initialOutputSettings(configOf(c.encoder))), c.type) << c.encoder;
    }
    EXPECT_EQ(getFileTypeFromSettings({}), AudioFileType::appleM4A) << "no format at all";
}

TEST(OutputSettings, NearestValueAndItsLogLine)
{
    struct Case {
        double to;
        QList<double> values;
        double chosen;
        const char *logged;
    };
    const Case cases[] = {
        {44100, {48000, 32000}, 48000, "Available sample rates: [48000, 32000]. Given 44100 adjusted to 48000.\n"},
        {44100, {0}, 44100, ""},
        {44100, {}, 44100, ""},
        {40000, {32000, 48000}, 32000, "Available sample rates: [32000, 48000]. Given 40000 adjusted to 32000.\n"},
        {40000, {48000, 32000}, 48000, "Available sample rates: [48000, 32000]. Given 40000 adjusted to 48000.\n"},
        {16000, {8000, 16000}, 16000, ""},
    };
    for (const Case &c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(nearestValue(c.to, c.values, QStringLiteral("sample rates")), c.chosen);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.logged);
    }
}

TEST(OutputSettings, ChannelsFitTheDevice)
{
    struct Case {
        int requested;
        std::optional<int> device;
        int channels;
    };
    for (const Case c : {Case{2, 1, 1}, Case{2, 0, 1}, Case{1, 2, 1}, Case{2, std::nullopt, 2}, Case{0, std::nullopt, 1}}) {
        OutputSettings settings = pcmSettings(configOf("wav", 16000, c.requested));
        adjustChannelCount(settings, c.device);
        EXPECT_EQ(settings.value(settings_key::numberOfChannels).toInt(), c.channels) << c.requested << " on " << c.device.value_or(-1);
    }
}

class FileRecorderTest : public CapturePluginTest {
protected:
    FileRecorderTest()
    {
        audio.addDevice({.objectId = 21, .uniqueId = QStringLiteral("mic-mono"), .name = QStringLiteral("Mono Mic"),
                         .nominalRate = 48000.0, .inputChannels = QList<int>{1}});
        audio.addDevice({.objectId = 22, .uniqueId = QStringLiteral("mic-stereo"), .name = QStringLiteral("Stereo Mic"),
                         .nominalRate = 48000.0, .inputChannels = QList<int>{2}});
        audio.setDefaultInput(QStringLiteral("mic-stereo"));
    }

    void SetUp() override
    {
        CapturePluginTest::SetUp();
        call(QStringLiteral("create"), idArgs(kFileRecorder));
        stateSubscription = listen(kStateEventsPrefix, kFileRecorder, states);
        qv::test::pumpPending();
    }

    QCborValue startArgs(const char *json, const QString &file)
    {
        QCborMap map = cbor(json).toMap();
        map.insert(QLatin1StringView("recorderId"), kFileRecorder);
        map.insert(QLatin1StringView("path"), dir.filePath(file));
        return map;
    }

    std::string start(const char *json, const QString &file) { return outcome(QStringLiteral("start"), startArgs(json, file)); }

    // Records `pcm` (16-bit interleaved in the session's format) in buffers of 4096 bytes.
    void record(const QByteArray &pcm)
    {
        auto session = audio.latestSession();
        for (qsizetype at = 0; at < pcm.size(); at += 4096) {
            ASSERT_TRUE(session->deliver(pcm.mid(at, 4096)));
        }
    }

    QTemporaryDir dir;
    Received states;
    StreamSubscription stateSubscription;
};

// Each file the recorder writes reads back with outside tools as what was recorded;
// the file is complete when "stop" answers with its path.
TEST_F(FileRecorderTest, FilesReadBackWithOutsideTools)
{
    struct Case {
        const char *json;
        const char *file;
        PcmFormat format;
        QStringList probe;
        bool lossless;
    };
    const Case cases[] = {
        {R"({"encoder": "wav", "sampleRate": 16000, "numChannels": 1})", "a.wav", {16000, 1},
         {"codec_name=pcm_s16le", "profile=unknown", "sample_rate=16000", "channels=1", "format_name=wav"}, true},
        {R"({"encoder": "pcm16bits", "sampleRate": 44100, "numChannels": 2})", "b.wav", {44100, 2},
         {"codec_name=pcm_s16le", "profile=unknown", "sample_rate=44100", "channels=2", "format_name=wav"}, true},
        {R"({"encoder": "flac", "sampleRate": 48000, "numChannels": 2})", "c.m4a", {48000, 2},
         {"codec_name=flac", "profile=unknown", "sample_rate=48000", "channels=2", "format_name=mov,mp4,m4a,3gp,3g2,mj2"}, true},
        {R"({"encoder": "aacLc", "sampleRate": 16000, "numChannels": 1, "bitRate": 48000})", "d.m4a", {16000, 1},
         {"codec_name=aac", "profile=LC", "sample_rate=16000", "channels=1", "format_name=mov,mp4,m4a,3gp,3g2,mj2"}, false},
        {R"({"encoder": "opus", "sampleRate": 48000, "numChannels": 1, "bitRate": 32000})", "e.caf", {48000, 1},
         {"codec_name=opus", "profile=unknown", "sample_rate=48000", "channels=1", "format_name=caf"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(start(c.json, QString::fromLatin1(c.file)), "= null");
        EXPECT_EQ(audio.latestSession()->format(), c.format);
        const QByteArray pcm = platform::ToneSource(1000, 0.5).render(0, c.format.sampleRate, c.format);
        record(pcm);
        const QString path = dir.filePath(QString::fromLatin1(c.file));
        EXPECT_EQ(outcome(QStringLiteral("stop"), idArgs(kFileRecorder)), "= \"" + path.toStdString() + "\"");

        EXPECT_EQ(OutsideTool::probe(path).join(QLatin1Char(' ')).toStdString(), c.probe.join(QLatin1Char(' ')).toStdString());
        const QByteArray decoded = OutsideTool::decode(path);
        if (c.lossless) {
            EXPECT_TRUE(decoded == pcm) << decoded.size() << " bytes back of " << pcm.size();
        } else {
            // One second in; the encoders' priming and padding add at most a packet or two.
            EXPECT_GE(decoded.size(), pcm.size());
            EXPECT_LT(decoded.size(), pcm.size() + 4 * 2048 * c.format.channelCount);
            EXPECT_NEAR(toneFrequency(decoded.mid(decoded.size() / 4, decoded.size() / 2), c.format.sampleRate), 1000.0, 5.0);
        }
    }
    ASSERT_TRUE(pumpUntil([&] { return states.values.size() == 10; }));
}

// The FLAC inside the MPEG-4 file is valid for the reference decoder too, checksum
// and all.
TEST_F(FileRecorderTest, FlacStreamPassesTheReferenceDecoder)
{
    ASSERT_EQ(start(R"({"encoder": "flac", "sampleRate": 44100, "numChannels": 1})", QStringLiteral("voice.m4a")), "= null");
    record(platform::ToneSource(440, 0.3).render(0, 3 * 44100 + 17, {44100, 1}));
    call(QStringLiteral("stop"), idArgs(kFileRecorder));
    const QString flac = dir.filePath(QStringLiteral("voice.flac"));
    const auto copied = OutsideTool::run(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"),
                                                                    dir.filePath(QStringLiteral("voice.m4a")), QStringLiteral("-c"),
                                                                    QStringLiteral("copy"), flac});
    ASSERT_EQ(copied.exitCode, 0) << copied.err.toStdString();
    const auto tested = OutsideTool::run(QStringLiteral("flac"), {QStringLiteral("--test"), QStringLiteral("--silent"), flac});
    EXPECT_EQ(tested.exitCode, 0) << tested.err.toStdString();
    const auto samples = OutsideTool::run(QStringLiteral("metaflac"), {QStringLiteral("--show-total-samples"), flac});
    EXPECT_EQ(samples.out.trimmed(), QByteArray::number(3 * 44100 + 17));
}

TEST_F(FileRecorderTest, FittedSettingsAreReportedAndRefusalsAreClear)
{
    QStringList reports;
    MethodChannel configChanged(kConfigChangedPrefix + kFileRecorder, app);
    configChanged.setMethodCallHandler([&reports](MethodCall call) -> QCoro::Task<QCborValue> {
        reports << call.arguments.toMap().value(QLatin1StringView("sampleRate")).toDiagnosticNotation() + QLatin1Char('/')
                + call.arguments.toMap().value(QLatin1StringView("numChannels")).toDiagnosticNotation();
        co_return QCborValue(nullptr);
    });

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(start(R"({"encoder": "opus", "sampleRate": 44100, "numChannels": 2, "device": {"id": "mic-mono", "label": "Mono"}})",
                    QStringLiteral("fitted.caf")),
              "= null");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Available sample rates: [8000, 12000, 16000, 24000, 48000]. Given 44100 adjusted to 48000.\n");
    EXPECT_EQ(audio.latestSession()->format(), (PcmFormat{48000, 1}));
    ASSERT_TRUE(pumpUntil([&] { return reports.size() == 1; }));
    EXPECT_EQ(reports, QStringList{"48000/1"}) << "the rate Opus takes, the channel the device has";
    call(QStringLiteral("stop"), idArgs(kFileRecorder));

    QDir(dir.path()).mkpath(QStringLiteral("occupied/inside"));
    audio.addDevice({.objectId = 23, .uniqueId = QStringLiteral("mic-locked"), .name = QStringLiteral("Locked")});
    audio.addDevice({.objectId = 24, .uniqueId = QStringLiteral("mic-surround"), .name = QStringLiteral("Surround"),
                     .inputChannels = QList<int>{4}});
    audio.refuseCaptureInput(QStringLiteral("mic-locked"), QStringLiteral("Microphone access is denied."));
    struct Case {
        const char *what;
        const char *json;
        const char *file;
        std::string outcome;
    };
    const Case cases[] = {
        {"AAC-ELD has no encoder here", R"({"encoder": "aacEld"})", "x.m4a", "! Failed to start recording | aacEld not supported."},
        {"an unknown device", R"({"encoder": "wav", "device": {"id": "nope", "label": "Gone"}})", "x.wav",
         "! Failed to start recording | Input device not found from available list."},
        {"a refused device", R"({"encoder": "wav", "device": {"id": "mic-locked", "label": "Locked"}})", "x.wav",
         "! Failed to start recording | Microphone access is denied."},
        {"more channels than Opus encodes", R"({"encoder": "opus", "numChannels": 4, "device": {"id": "mic-surround", "label": "S"}})",
         "x.caf", "! Failed to start recording | Format conversion isn't possible. Format or configuration is not supported."},
        {"no rate", R"({"encoder": "flac", "sampleRate": 0})", "x.m4a",
         "! Failed to start recording | Output format initialization failure."},
        {"a folder that is not there", R"({"encoder": "wav"})", "missing/x.wav",
         "! Failed to start recording | " + dir.filePath(QStringLiteral("missing/x.wav")).toStdString() + " cannot be written: No such file or directory"},
        {"an old file that cannot go", R"({"encoder": "wav"})", "occupied", "! Failed to delete previous recording | "},
    };
    for (const Case &c : cases) {
        const std::string got = start(c.json, QString::fromLatin1(c.file));
        EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.what;
        EXPECT_EQ(outcome(QStringLiteral("isRecording"), idArgs(kFileRecorder)), "= false") << c.what;
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("x.wav")))) << "a failed start leaves no file";

    audio.refuseSessions(true);
    EXPECT_EQ(start(R"({"encoder": "wav"})", QStringLiteral("y.wav")),
              "! Failed to start recording | Input device cannot be added to the capture session.");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("y.wav"))));
}

TEST_F(FileRecorderTest, PauseLeavesOutAndCancelDeletesAndStops)
{
    EXPECT_EQ(outcome(QStringLiteral("cancel"), idArgs(kFileRecorder)), "= null") << "nothing to cancel";
    EXPECT_EQ(outcome(QStringLiteral("getAmplitude"), idArgs(kFileRecorder)), "= {\"current\": -160.0, \"max\": -160.0}");

    const QString path = dir.filePath(QStringLiteral("paused.wav"));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("an older recording");
    old.close();
    ASSERT_EQ(start(R"({"encoder": "wav", "sampleRate": 16000, "numChannels": 1})", QStringLiteral("paused.wav")), "= null");
    auto session = audio.latestSession();
    session->deliver(QByteArray("\x01\x00\x02\x00", 4));
    call(QStringLiteral("pause"), idArgs(kFileRecorder));
    session->deliver(QByteArray("\x09\x00", 2));
    call(QStringLiteral("resume"), idArgs(kFileRecorder));
    session->deliver(QByteArray("\x03\x00", 2));
    EXPECT_EQ(outcome(QStringLiteral("stop"), idArgs(kFileRecorder)), "= \"" + path.toStdString() + "\"");
    EXPECT_EQ(OutsideTool::decode(path), QByteArray("\x01\x00\x02\x00\x03\x00", 6)) << "the old file replaced, the pause left out";

    ASSERT_EQ(start(R"({"encoder": "flac", "sampleRate": 16000, "numChannels": 1})", QStringLiteral("cancelled.m4a")), "= null");
    audio.latestSession()->deliver(QByteArray(640, '\x05'));
    EXPECT_EQ(outcome(QStringLiteral("cancel"), idArgs(kFileRecorder)), "= null");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("cancelled.m4a"))));
    // Nothing records any more, and the app hears so.
    EXPECT_EQ(outcome(QStringLiteral("isRecording"), idArgs(kFileRecorder)), "= false");
    ASSERT_TRUE(pumpUntil([&] { return states.values.size() == 6; }));
    EXPECT_EQ(states.values, (QList<QCborValue>{1, 0, 1, 2, 1, 2}));
}

// The back-end alone: what it tells its recorder, and what a second stop returns.
TEST(RecorderFileDelegate, StopReturnsThePathOnceAndReportsEachTime)
{
    FakeClock clock;
    platform::SimAudioSystem audio(clock);
    audio.addDevice({.objectId = 1, .uniqueId = QStringLiteral("mic"), .name = QStringLiteral("Mic")});
    SerialQueue queue(QStringLiteral("test queue"));
    QStringList reported;
    RecorderFileDelegate delegate(audio, queue,
                                  {[&] { reported << "record"; }, [&] { reported << "pause"; }, [&] { reported << "stop"; }});
    EXPECT_EQ(delegate.getAmplitude(), -160.0f) << "before start";
    QTemporaryDir dir;
    auto config = std::make_shared<RecordConfig>(configOf("wav", 16000, 1));
    delegate.start(config, dir.filePath(QStringLiteral("one.wav")));
    EXPECT_EQ(delegate.config(), config);
    audio.latestSession()->setLevel(-12.5f);
    EXPECT_EQ(delegate.getAmplitude(), -12.5f);
    EXPECT_EQ(delegate.stop(), dir.filePath(QStringLiteral("one.wav")));
    EXPECT_EQ(delegate.stop(), std::nullopt);
    EXPECT_EQ(delegate.config(), nullptr);
    EXPECT_EQ(reported, (QStringList{"record", "stop", "stop"}));
}

} // namespace
} // namespace qv::capturio_macos::test

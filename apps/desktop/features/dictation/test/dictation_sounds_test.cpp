#include "apps/desktop/features/dictation/dictation_listening_cue.h"
#include "apps/desktop/features/dictation/dictation_sound_repository.h"
#include "apps/desktop/features/dictation/qt_sound_player.h"
#include "packages/common/utils/value_notifier.h"
#include "runtime/async/fake_clock.h"
#include "runtime/core/later_turn.h"
#include "testkit/testkit.h"

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace qv {
namespace {

using test::pumpPending;
using test::pumpUntil;
using test::runTask;

// A player that notes what it is asked, in order, and fails where told. Loads wait
// for a later turn, as a real decoder answers.
class ScriptedPlayer final : public SoundPlayer {
public:
    QStringList log;
    QStringList missing;
    bool failInitialize = false;
    bool failPlay = false;

    QCoro::Task<void> initialize() override
    {
        log << QStringLiteral("initialize");
        if (failInitialize) {
            throw SoundPlayerError("No audio output.");
        }
        co_return;
    }
    QCoro::Task<SoundSource> loadAsset(QString assetPath) override
    {
        log << QStringLiteral("load ") + assetPath;
        co_await laterTurn();
        if (missing.contains(assetPath)) {
            throw SoundPlayerError("No sound asset " + assetPath.toStdString() + ".");
        }
        const SoundSource source{++_lastId};
        _names[source.id] = assetPath.section(QLatin1Char('/'), -1);
        co_return source;
    }
    void play(SoundSource source) override
    {
        log << QStringLiteral("play ") + _names[source.id];
        if (failPlay) {
            throw SoundPlayerError("The output went away.");
        }
    }
    QCoro::Task<void> disposeSource(SoundSource source) override
    {
        log << QStringLiteral("dispose ") + _names[source.id];
        co_return;
    }
    QCoro::Task<void> deinitialize() override
    {
        log << QStringLiteral("deinitialize");
        co_return;
    }

private:
    std::uint64_t _lastId = 0;
    std::map<std::uint64_t, QString> _names;
};

const QString kStartAsset = QStringLiteral("assets/sounds/dictation_start.wav");
const QString kStopAsset = QStringLiteral("assets/sounds/dictation_stop.wav");

class SoundsTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedPlayer> player = std::make_shared<ScriptedPlayer>();
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    DictationSoundRepository sounds{std::make_shared<DictationSoundService>(player, reporter)};
};

TEST_F(SoundsTest, PlayingBeforeAnyPreloadLoadsBothSoundsOnceThenPlays)
{
    runTask(sounds.play(DictationSound::stop));
    runTask(sounds.preload());
    runTask(sounds.play(DictationSound::start));
    EXPECT_EQ(player->log, (QStringList{QStringLiteral("initialize"), QStringLiteral("load ") + kStartAsset,
                                        QStringLiteral("load ") + kStopAsset, QStringLiteral("play dictation_stop.wav"),
                                        QStringLiteral("play dictation_start.wav")}));

    runTask(sounds.dispose());
    EXPECT_EQ(player->log.mid(5), (QStringList{QStringLiteral("dispose dictation_start.wav"),
                                               QStringLiteral("dispose dictation_stop.wav"),
                                               QStringLiteral("deinitialize")}));
    EXPECT_TRUE(reporter->reports.isEmpty());
}

TEST_F(SoundsTest, FailuresAreReportedAndSoundsThatDidNotLoadStaySilent)
{
    struct Case {
        const char *name;
        QStringList missing;
        bool failInitialize;
        QStringList played;
        QStringList reports;
    };
    const QList<Case> cases = {
        {"start asset missing: the load ends there, no cue plays", {kStartAsset}, false, {},
         {QStringLiteral("DictationSoundService: No sound asset assets/sounds/dictation_start.wav.")}},
        {"stop asset missing: the start cue still plays", {kStopAsset}, false, {QStringLiteral("play dictation_start.wav")},
         {QStringLiteral("DictationSoundService: No sound asset assets/sounds/dictation_stop.wav.")}},
        {"no player", {}, true, {}, {QStringLiteral("DictationSoundService: No audio output.")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = std::make_shared<ScriptedPlayer>();
        scripted->missing = c.missing;
        scripted->failInitialize = c.failInitialize;
        auto errors = std::make_shared<test::RecordingReporter>();
        DictationSoundRepository repository(std::make_shared<DictationSoundService>(scripted, errors));
        for (int round = 0; round < 2; ++round) {
            runTask(repository.play(DictationSound::start));
            runTask(repository.play(DictationSound::stop));
        }
        QStringList played = scripted->log.filter(QStringLiteral("play"));
        played.removeDuplicates();
        EXPECT_EQ(played, c.played);
        EXPECT_EQ(errors->reports, c.reports) << "reported once for the life of the service";
        runTask(repository.dispose());
    }
}

TEST_F(SoundsTest, APlayerThatFailsToPlayIsReportedAndNeverFailsTheCaller)
{
    player->failPlay = true;
    EXPECT_NO_THROW(runTask(sounds.play(DictationSound::start)));
    EXPECT_EQ(reporter->reports, QStringList{QStringLiteral("DictationSoundService: The output went away.")});
}

TEST_F(SoundsTest, CuesFollowTheCapturingFlagAndTheSetting)
{
    ValueNotifier<bool> capturing(false);
    std::optional<bool> setting;
    DictationListeningCue cue(sounds, [&] { return setting; }, reporter);
    cue.listen(capturing.changes());
    runTask(sounds.preload());
    player->log.clear();

    struct Step {
        std::optional<bool> setting;
        bool capturing;
        const char *expected; // the cue played, or "" for none
    };
    const QList<Step> steps = {
        {std::nullopt, true, "play dictation_start.wav"}, // no settings cached, or the field absent: on
        {std::nullopt, false, "play dictation_stop.wav"},
        {true, true, "play dictation_start.wav"},
        {false, false, ""},
        {false, true, ""},
        {true, false, "play dictation_stop.wav"},
    };
    for (const Step &step : steps) {
        player->log.clear();
        setting = step.setting;
        capturing.setValue(step.capturing);
        pumpPending();
        EXPECT_EQ(player->log.join(QLatin1Char(',')), QString::fromLatin1(step.expected));
    }
    player->log.clear();
    capturing.setValue(false); // no change: no cue
    cue.stop();
    capturing.setValue(true);
    pumpPending();
    EXPECT_TRUE(player->log.isEmpty());
}

// The checked-in cue files load through Qt's sound effect.
TEST(QtSoundPlayerTest, TheCueAssetsLoadAndMissingOnesFail)
{
    // Time stands still: a loaded machine may take longer than the load limit to decode,
    // and the limit has its own test below; this one waits for the loads themselves.
    FakeClock clock;
    QtSoundPlayer player(clock, QStringLiteral(QUORVANE_SOURCE_DIR "/apps/desktop/"));
    EXPECT_THROW(runTask(player.loadAsset(kStartAsset)), SoundPlayerError) << "not initialised";
    runTask(player.initialize());
    // Both asked for at once: Qt's sample loader stops its thread when its last load
    // ends, and a second load asked for just then was seen never to settle on a loaded
    // machine.
    QCoro::Task<SoundSource> loadingStart = player.loadAsset(kStartAsset);
    QCoro::Task<SoundSource> loadingStop = player.loadAsset(kStopAsset);
    const SoundSource start = runTask(std::move(loadingStart));
    const SoundSource stop = runTask(std::move(loadingStop));
    EXPECT_NE(start, stop);
    EXPECT_NO_THROW(player.play(start));
    try {
        runTask(player.loadAsset(QStringLiteral("assets/sounds/missing.wav")));
        ADD_FAILURE() << "a missing asset loads";
    } catch (const SoundPlayerError &e) {
        EXPECT_STREQ(e.what(), "No sound asset assets/sounds/missing.wav.");
    }
    runTask(player.disposeSource(start));
    EXPECT_THROW(player.play(start), SoundPlayerError);
    runTask(player.deinitialize());
    EXPECT_THROW(player.play(stop), SoundPlayerError);
}

// An asset whose decoding never finishes (a pipe nobody writes to) fails after the
// load limit instead of holding the cues, and whoever awaits them, forever.
TEST(QtSoundPlayerTest, ALoadThatNeverSettlesFailsAfterTheLimit)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString pipe = root.filePath(QStringLiteral("stuck.wav"));
    ASSERT_EQ(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    FakeClock clock;
    QtSoundPlayer player(clock, root.path() + QLatin1Char('/'));
    runTask(player.initialize());
    const Clock::TimePoint started = clock.now();
    try {
        runTask(player.loadAsset(QStringLiteral("stuck.wav")), clock, std::chrono::milliseconds(500));
        ADD_FAILURE() << "a load that never settles finished";
    } catch (const SoundPlayerError &e) {
        EXPECT_STREQ(e.what(), "The sound asset stuck.wav did not load within 5 seconds.");
    }
    EXPECT_GE(clock.now() - started, Clock::Duration(QtSoundPlayer::loadLimit));
    // Let the decoder's reader go, or Qt's loader thread stays in open() and the program
    // never ends. A writer can open the pipe only once the reader has it open (before,
    // the open fails at once), and one that comes and goes gives the reader the end of
    // the file. The load still never settles: the player keeps its effect.
    int writer = -1;
    ASSERT_TRUE(pumpUntil([&] {
        writer = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
        return writer >= 0;
    })) << "the decoder never opened the pipe";
    ::close(writer);
}

} // namespace
} // namespace qv

#include "apps/desktop/features/dictation/qt_sound_player.h"

#include "runtime/async/clock.h"
#include "runtime/async/stream.h"

#include <QFileInfo>
#include <QSoundEffect>
#include <QUrl>

#include <memory>
#include <vector>

namespace qv {

namespace {

QUrl assetUrl(const QString &root, const QString &assetPath)
{
    const QString path = root + assetPath;
    if (path.startsWith(QLatin1Char(':'))) {
        return QUrl(QStringLiteral("qrc") + path);
    }
    return QUrl::fromLocalFile(path);
}

// Effects let go while Qt still loaded their sample. Deleting one waits for Qt's loader
// thread, which a load that never settles holds for ever: each goes once its load
// settles, and one that never settles stays here for the life of the process.
std::vector<QSoundEffect *> &unsettledSoundEffects()
{
    static auto *effects = new std::vector<QSoundEffect *>();
    return *effects;
}

void letGoOfUnsettledSoundEffect(std::unique_ptr<QSoundEffect> effect)
{
    QSoundEffect *unsettled = effect.release();
    unsettledSoundEffects().push_back(unsettled);
    QObject::connect(unsettled, &QSoundEffect::statusChanged, unsettled, [unsettled] {
        if (unsettled->status() == QSoundEffect::Ready || unsettled->status() == QSoundEffect::Error) {
            std::erase(unsettledSoundEffects(), unsettled);
            unsettled->deleteLater();
        }
    });
}

} // namespace

QtSoundPlayer::QtSoundPlayer(Clock &clock, QString assetsRoot) : _clock(clock), _assetsRoot(std::move(assetsRoot)) {}

QtSoundPlayer::~QtSoundPlayer() = default;

QCoro::Task<void> QtSoundPlayer::initialize()
{
    _initialized = true;
    co_return;
}

QCoro::Task<SoundSource> QtSoundPlayer::loadAsset(QString assetPath)
{
    if (!_initialized) {
        throw SoundPlayerError("The sound player is not initialised.");
    }
    const QString file = _assetsRoot + assetPath;
    if (!QFileInfo::exists(file)) {
        throw SoundPlayerError("No sound asset " + assetPath.toStdString() + ".");
    }
    auto effect = std::make_unique<QSoundEffect>();
    QSoundEffect *loading = effect.get();
    // The effect decodes in the background; its status settles on Ready or Error, or the
    // load gives up after `loadLimit` (a decoder that never answers must not hold up the
    // cues, nor whoever waits for the load to finish).
    enum class Outcome { ready, failed, timedOut };
    auto settled = StreamController<Outcome>::broadcast(Delivery::Sync);
    QObject::connect(loading, &QSoundEffect::statusChanged, loading, [loading, emitter = settled.emitter()] {
        const QSoundEffect::Status status = loading->status();
        if (status == QSoundEffect::Ready || status == QSoundEffect::Error) {
            emitter.add(status == QSoundEffect::Ready ? Outcome::ready : Outcome::failed);
        }
    });
    const Stream<Outcome> outcome = settled.stream();
    loading->setSource(assetUrl(_assetsRoot, assetPath));
    Outcome result = loading->status() == QSoundEffect::Ready ? Outcome::ready : Outcome::failed;
    // A status that settled inside setSource was never sent to a listener.
    if (loading->status() != QSoundEffect::Ready && loading->status() != QSoundEffect::Error) {
        const std::weak_ptr<bool> alive = _alive;
        const Timer limit = _clock.oneShot(loadLimit, [emitter = settled.emitter()] { emitter.add(Outcome::timedOut); });
        result = co_await outcome.first();
        if (loading->status() != QSoundEffect::Ready && loading->status() != QSoundEffect::Error) {
            letGoOfUnsettledSoundEffect(std::move(effect));
        }
        if (alive.expired()) {
            throw SoundPlayerError("The sound player was shut down while loading.");
        }
    }
    if (result == Outcome::timedOut) {
        throw SoundPlayerError("The sound asset " + assetPath.toStdString() + " did not load within " +
                               std::to_string(loadLimit.count()) + " seconds.");
    }
    if (result != Outcome::ready) {
        throw SoundPlayerError("The sound asset " + assetPath.toStdString() + " could not be decoded.");
    }
    const SoundSource source{++_lastId};
    _effects[source.id] = std::move(effect);
    co_return source;
}

void QtSoundPlayer::play(SoundSource source)
{
    if (!_initialized) {
        throw SoundPlayerError("The sound player is not initialised.");
    }
    const auto found = _effects.find(source.id);
    if (found == _effects.end()) {
        throw SoundPlayerError("No such sound source.");
    }
    found->second->play();
}

QCoro::Task<void> QtSoundPlayer::disposeSource(SoundSource source)
{
    _effects.erase(source.id);
    co_return;
}

QCoro::Task<void> QtSoundPlayer::deinitialize()
{
    _effects.clear();
    _initialized = false;
    co_return;
}

} // namespace qv

#include "apps/desktop/features/dictation/dictation_use_case.h"

#include "apps/desktop/features/dictation/dictation_sound_repository.h"
#include "apps/desktop/features/microphone/microphone_selection_repository.h"
#include "packages/common/features/dictation/dictation_shortcut_repository.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "runtime/async/spawn.h"
#include "runtime/channels/channel_errors.h"
#include "runtime/core/error_reporter.h"

#include <QGuiApplication>
#include <QLocale>

#include <algorithm>

namespace qv {

namespace {

const QString kOrigin = QStringLiteral("DictationUseCase");

// Insertion failures the native side reports for an ordinary situation (no text field
// has the focus, the field cannot be read): not worth a crash report.
bool isExpectedInsertionFailure(const QString &code)
{
    return code == QLatin1String("no-text-field") || code == QLatin1String("not-read");
}

std::exception_ptr causeOf(const TranscriptionError &error)
{
    if (error.cause) {
        return error.cause;
    }
    return std::make_exception_ptr(Error(error.errorMessage.toStdString()));
}

template <typename T>
QCoro::Task<void> settleInto(QCoro::Task<T> task, Completer<T> completer)
{
    try {
        T value = co_await std::move(task);
        completer.complete(std::move(value));
    } catch (...) {
        completer.completeError(std::current_exception());
    }
}

} // namespace

std::shared_ptr<DictationUseCase> DictationUseCase::create(Parts parts)
{
    return std::shared_ptr<DictationUseCase>(new DictationUseCase(std::move(parts)));
}

DictationUseCase::DictationUseCase(Parts parts)
    : _parts(std::move(parts))
    , _clock(*_parts.clock)
    , _textInjection(*_parts.messenger, _parts.errors, _parts.analytics)
    , _feedback(*_parts.clock,
                DictationIndicatorFeedback::Inputs{
                    .publish = [this](const DictationSnapshot &snapshot) { _publish(snapshot); },
                    .finalizingCount = [this] { return static_cast<int>(_finalizing.size()); },
                    .insertionFailedMessage = _parts.insertionFailedMessage})
    , _cue(*_parts.sounds,
           [settings = _parts.settings]() -> std::optional<bool> {
               const std::optional<UserSettings> &cached = settings->cachedSettings();
               return cached ? cached->desktopDictationSoundsEnabled : std::nullopt;
           },
           _parts.errors)
    , _analytics(AnalyticsEventLogger::forType<DictationUseCase>(_parts.analytics))
{
}

DictationUseCase::~DictationUseCase()
{
    QObject::disconnect(_lifecycle);
}

void DictationUseCase::_spawn(QCoro::Task<void> task, const QString &origin)
{
    spawn(std::move(task), _parts.errors, origin);
}

void DictationUseCase::_publish(const DictationSnapshot &snapshot)
{
    _spawn(_parts.indicator->publish(snapshot), kOrigin);
    _noteProgress();
}

bool DictationUseCase::_busy() const
{
    return _pendingStart || _session || !_finalizing.empty() || _inserting > 0 ||
           _feedback.snapshot().notification.has_value();
}

void DictationUseCase::_noteProgress()
{
    if (std::optional<Completer<void>> progress = std::exchange(_progress, std::nullopt)) {
        if (!progress->isCompleted()) {
            progress->complete();
        }
    }
}

QCoro::Task<void> DictationUseCase::finishBeforeSessionEnd()
{
    const std::shared_ptr<DictationUseCase> self = shared_from_this();
    _sessionEnding = true;
    const Clock::TimePoint began = _clock.now();
    bool stoppedHere = false;
    while (!_disposed && _busy()) {
        const Clock::Duration waited = _clock.now() - began;
        if (waited >= kSessionEndWaitLimit) {
            break;
        }
        if (_session && !stoppedHere && waited >= kSessionEndRecordingLimit) {
            // Nobody stops it (a hands-free dictation left running): what was said so far
            // is delivered now.
            stoppedHere = true;
            _parts.shortcuts->unlock();
            _spawn(_stop(), kOrigin);
            continue;
        }
        const Clock::Duration limit = _session && !stoppedHere ? Clock::Duration(kSessionEndRecordingLimit)
                                                                : Clock::Duration(kSessionEndWaitLimit);
        Completer<void> progress;
        _progress = progress;
        const Timer timeout = _clock.oneShot(limit - waited, [this] { _noteProgress(); });
        co_await progress.future();
    }
}

void DictationUseCase::initialize()
{
    const std::optional<UserSettings> &cached = _parts.settings->cachedSettings();
    _parts.indicator->setLocation(cached ? cached->desktopPillLocation : std::nullopt);
    _parts.indicator->listenForActions();
    _spawn(_showIndicator(), kOrigin);
    _spawn(_parts.sounds->preload(), kOrigin);
    _cue.listen(_parts.engine->capturing().changes());

    _commands = _parts.shortcuts->commands().listen(
        [this](const DictationShortcutCommand &command) { _handleShortcut(command); },
        [this](std::exception_ptr error) { _fail(error, QStringLiteral("shortcut")); });
    // Never silent: where holding the keys would do nothing, the indicator says so.
    _unseen = _parts.shortcuts->unseen().listen([this](const DictationShortcutService::Signal &) {
        if (_parts.shortcutUnseenMessage && !_feedback.isDisposed()) {
            _feedback.showNotice(_parts.shortcutUnseenMessage());
        }
    });
    _actions = _parts.indicator->actions().listen(
        [this](const DictationIndicatorAction &action) { _handleIndicatorAction(action); });
    _devices = _parts.microphones->deviceChanges().listen(
        [this](const QList<InputDevice> &) { _spawn(_parts.engine->releasePausedCapture(), kOrigin); });
    _updateSnippets();
    _parts.microphones->setPickedIds(cached && cached->desktopMicrophoneIds ? *cached->desktopMicrophoneIds
                                                                            : QStringList());
    _pickedIds = _parts.microphones->pickedIdsChanges().listen(
        [this](const QStringList &) { _spawn(_savePickedMicrophones(), kOrigin); });
    _locations = _parts.indicator->locationChanges().listen([this](const QString &location) {
        UserSettingsUpdate update;
        update.desktopPillLocation = location;
        spawn(_parts.settings->updateUserSettings(std::move(update)), _parts.errors, kOrigin);
    });
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        const std::weak_ptr<DictationUseCase> self = weak_from_this();
        _lifecycle = QObject::connect(application, &QGuiApplication::applicationStateChanged,
                                      [self](Qt::ApplicationState state) {
                                          const std::shared_ptr<DictationUseCase> me = self.lock();
                                          if (me && !me->_disposed && state == Qt::ApplicationInactive) {
                                              me->_spawn(me->_refreshSettings(), kOrigin);
                                          }
                                      });
    }
}

KeyCombo DictationUseCase::shortcut() const
{
    return _parts.shortcuts->shortcut();
}

Stream<KeyCombo> DictationUseCase::shortcuts() const
{
    return _parts.shortcuts->shortcuts();
}

QCoro::Task<void> DictationUseCase::_showIndicator()
{
    const std::shared_ptr<DictationUseCase> self = shared_from_this();
    const bool created = co_await _parts.indicator->show();
    if (!created) {
        // The window was there already: let it catch up.
        _feedback.sendSnapshotToIndicator(_feedback.snapshot());
    }
}

QCoro::Task<void> DictationUseCase::_refreshSettings()
{
    const std::shared_ptr<DictationUseCase> self = shared_from_this();
    co_await _parts.settings->refresh();
    _updateSnippets();
}

void DictationUseCase::_updateSnippets()
{
    const std::optional<UserSettings> &cached = _parts.settings->cachedSettings();
    _textInjection.setSnippets(cached && cached->textSnippets ? *cached->textSnippets : QList<TextSnippet>());
}

QCoro::Task<void> DictationUseCase::_savePickedMicrophones()
{
    const std::shared_ptr<DictationUseCase> self = shared_from_this();
    co_await _parts.settings->refresh();
    const std::optional<UserSettings> &cached = _parts.settings->cachedSettings();
    UserSettingsUpdate update;
    update.desktopMicrophoneIds = _parts.microphones->withSelection(
        cached && cached->desktopMicrophoneIds ? *cached->desktopMicrophoneIds : QStringList());
    co_await _parts.settings->updateUserSettings(std::move(update));
}

void DictationUseCase::_handleShortcut(DictationShortcutCommand command)
{
    switch (command) {
    case DictationShortcutCommand::start:
        _begin(false);
        break;
    case DictationShortcutCommand::stop:
        _spawn(_stop(), kOrigin);
        break;
    case DictationShortcutCommand::lock:
        _feedback.send({.locked = true});
        break;
    case DictationShortcutCommand::discard:
        _spawn(_cancel(), kOrigin);
        break;
    }
}

void DictationUseCase::_handleIndicatorAction(DictationIndicatorAction action)
{
    switch (action) {
    case DictationIndicatorAction::start:
        if (!_parts.shortcuts->demoMode()) {
            _parts.shortcuts->lock();
            _begin(true);
        }
        break;
    case DictationIndicatorAction::cancel:
        _parts.shortcuts->unlock();
        _spawn(_cancel(), kOrigin);
        break;
    case DictationIndicatorAction::finish:
        _parts.shortcuts->unlock();
        _spawn(_stop(), kOrigin);
        break;
    case DictationIndicatorAction::dismiss:
        _feedback.clearFailure();
        break;
    }
}

void DictationUseCase::_begin(bool locked)
{
    if (_pendingStart || _disposed || _sessionEnding) {
        return;
    }
    Completer<void> pending;
    _pendingStart = pending;
    _spawn(_runStart(locked, pending), kOrigin);
}

QCoro::Task<void> DictationUseCase::_runStart(bool locked, Completer<void> pending)
{
    const std::shared_ptr<DictationUseCase> self = shared_from_this();
    try {
        co_await _start(locked);
    } catch (...) {
        reportHandledError(_parts.errors, std::current_exception(), kOrigin);
    }
    // Only one start runs at a time, so the pending start is this one.
    _pendingStart.reset();
    pending.complete();
    _noteProgress();
}

QCoro::Task<void> DictationUseCase::_start(bool locked)
{
    const std::shared_ptr<DictationUseCase> self = shared_from_this();
    if (_session) {
        co_return;
    }
    _feedback.clearFailure();
    _feedback.send({.status = DictationStatus::starting, .amplitudes = QList<double>{}, .locked = locked});
    DictationTrace trace;
    if (const std::shared_ptr<crash::Tracer> tracer = _parts.tracer.lock()) {
        trace.transaction = tracer->startTransaction(QStringLiteral("dictation"), QStringLiteral("dictation"));
        if (trace.transaction) {
            trace.step = trace.transaction->startSpan(QStringLiteral("dictation.start"), QStringLiteral("session start"));
        }
    }
    try {
        // Both asked for now, neither awaited here: the engine takes them when it needs them.
        Completer<std::optional<TranscriptContext>> around;
        Completer<std::optional<QString>> selection;
        _spawn(settleInto(_textInjection.textAround(), around), kOrigin);
        _spawn(settleInto(_textInjection.selectedText(), selection), kOrigin);

        const std::optional<UserSettings> settings = _parts.settings->cachedSettings();
        _spawn(_refreshSettings(), kOrigin);
        RealtimeTranscriptionSessionConfig configuration = _config(settings);

        RealtimeTranscriptionRepository::ContextProvider contextProvider = [around] { return around.future(); };
        RealtimeTranscriptionRepository::SelectedText selectedText = [selection] { return selection.future(); };
        std::shared_ptr<RealtimeDictationSession> session = co_await _parts.engine->startDictation(
            std::move(configuration), std::move(contextProvider), std::move(selectedText));

        _session = session;
        if (trace.transaction) {
            _traces[session.get()] = trace;
            _traceStep(session.get(), QStringLiteral("dictation.record"), QStringLiteral("recording"));
            trace = {};
        }
        std::erase_if(_sessionEvents, [](const StreamSubscription &s) { return !s.isActive(); });
        const std::weak_ptr<RealtimeDictationSession> weakSession = session;
        _sessionEvents.push_back(session->events().listen(
            [this, weakSession](const TranscriptionEvent &event) {
                if (auto s = weakSession.lock()) {
                    _handleEvent(s, event);
                }
            },
            [this, weakSession](std::exception_ptr error) {
                if (auto s = weakSession.lock()) {
                    _handleError(s, error);
                }
            },
            [this, weakSession] {
                if (auto s = weakSession.lock()) {
                    _finish(s);
                }
            }));

        _feedback.clearSilence();
        _levelSubscription = session->audioLevel().listen([this](const double &level) { _feedback.handleAudio(level); },
                                                          [this](std::exception_ptr error) { _fail(error); });

        const AnalyticsEventLogger analytics = _analytics;
        auto logStart = [](Completer<std::optional<QString>> selection, AnalyticsEventLogger analytics) -> QCoro::Task<void> {
            const std::optional<QString> selected = co_await selection.future();
            analytics.logEvent(QStringLiteral("dictation_started"),
                               AnalyticsInput{{QStringLiteral("mode"), selected ? QStringLiteral("edit") : QStringLiteral("dictate")}});
        };
        _spawn(logStart(selection, analytics), kOrigin);

        _feedback.send({.status = DictationStatus::recording, .amplitudes = QList<double>{}});
    } catch (...) {
        _endTrace(trace, QStringLiteral("internal_error"));
        _fail(std::current_exception());
    }
}

void DictationUseCase::_traceStep(const RealtimeDictationSession *session, const QString &nextOp,
                                  const QString &description)
{
    const auto found = _traces.find(session);
    if (found == _traces.end()) {
        return;
    }
    DictationTrace &trace = found->second;
    trace.transaction->finishSpan(trace.step);
    if (!nextOp.isEmpty()) {
        trace.step = trace.transaction->startSpan(nextOp, description);
    }
}

void DictationUseCase::_endTrace(const RealtimeDictationSession *session, const QString &status)
{
    const auto found = _traces.find(session);
    if (found == _traces.end()) {
        return;
    }
    DictationTrace trace = found->second;
    _traces.erase(found);
    _endTrace(std::move(trace), status);
}

void DictationUseCase::_endTrace(DictationTrace trace, const QString &status)
{
    if (!trace.transaction) {
        return;
    }
    trace.transaction->finishSpan(trace.step, status);
    if (const std::shared_ptr<crash::Tracer> tracer = _parts.tracer.lock()) {
        tracer->finishTransaction(std::move(trace.transaction), status);
    }
}

RealtimeTranscriptionSessionConfig DictationUseCase::_config(const std::optional<UserSettings> &settings) const
{
    const QString systemCode =
        _parts.systemLanguageCode ? _parts.systemLanguageCode() : QLocale::system().name().section(QLatin1Char('_'), 0, 0);
    const RealtimeTranscriptionPreferences preferences =
        RealtimeTranscriptionPreferences::fromUserSettings(settings ? &*settings : nullptr, systemCode);
    std::optional<RealtimeAudioDevice> device;
    if (const std::optional<InputDevice> &selected = _parts.microphones->selected()) {
        device = RealtimeAudioDevice::fromInputDevice(*selected);
    }
    return RealtimeTranscriptionSessionConfig::fromPreferences(preferences, device);
}

QCoro::Task<void> DictationUseCase::_stop()
{
    const std::shared_ptr<DictationUseCase> self = shared_from_this();
    if (_pendingStart) {
        const Completer<void> pending = *_pendingStart;
        co_await pending.future();
    }
    if (!_session) {
        co_return;
    }
    std::shared_ptr<RealtimeDictationSession> session = std::exchange(_session, nullptr);
    _levelSubscription.cancel();
    _analytics.logEvent(QStringLiteral("dictation_stopped"));
    _traceStep(session.get(), QStringLiteral("dictation.transcribe"), QStringLiteral("transcription"));
    _finalizing.push_back(session);
    try {
        _feedback.sendSnapshotToIndicator(_feedback.idle());
        co_await session->stop();
    } catch (...) {
        _handleError(session, std::current_exception());
    }
}

QCoro::Task<void> DictationUseCase::_cancel()
{
    const std::shared_ptr<DictationUseCase> self = shared_from_this();
    if (_pendingStart) {
        const Completer<void> pending = *_pendingStart;
        co_await pending.future();
    }
    std::shared_ptr<RealtimeDictationSession> session = _session;
    if (!session || !_clearActiveSession(session)) {
        co_return;
    }
    _analytics.logEvent(QStringLiteral("dictation_cancelled"));
    _endTrace(session.get(), QStringLiteral("cancelled"));
    _feedback.sendSnapshotToIndicator(_feedback.idle());
    try {
        co_await session->cancel();
    } catch (...) {
        _fail(std::current_exception());
    }
}

bool DictationUseCase::_clearActiveSession(const std::shared_ptr<RealtimeDictationSession> &session)
{
    if (!session || session != _session) {
        return false;
    }
    _session.reset();
    _levelSubscription.cancel();
    return true;
}

bool DictationUseCase::_removeFinalizing(const std::shared_ptr<RealtimeDictationSession> &session)
{
    const auto found = std::find(_finalizing.begin(), _finalizing.end(), session);
    if (found == _finalizing.end()) {
        return false;
    }
    _finalizing.erase(found);
    return true;
}

void DictationUseCase::_handleEvent(const std::shared_ptr<RealtimeDictationSession> &session,
                                    const TranscriptionEvent &event)
{
    if (const auto *committed = std::get_if<TranscriptionCommittedText>(&event)) {
        // An empty text is an edit that deletes the selection ("delete this"): the
        // engine commits nothing at all when a plain dictation heard no words.
        _removeFinalizing(session);
        ++_inserting;
        DictationTrace trace;
        if (const auto found = _traces.find(session.get()); found != _traces.end()) {
            _traceStep(session.get(), QStringLiteral("dictation.insert"), QStringLiteral("text insertion"));
            trace = found->second;
            _traces.erase(found);
        }
        _spawn(_insert(committed->text, std::move(trace)), kOrigin);
        return;
    }
    const auto &error = std::get<TranscriptionError>(event);
    _handleError(session, causeOf(error));
}

QCoro::Task<void> DictationUseCase::_insert(QString text, DictationTrace trace)
{
    const std::shared_ptr<DictationUseCase> self = shared_from_this();
    // Counted by the caller, so that no turn passes between the text and its insertion.
    struct Inserting {
        DictationUseCase &useCase;
        ~Inserting()
        {
            --useCase._inserting;
            useCase._noteProgress();
        }
    } inserting{*this};
    QString reason;
    std::exception_ptr failure;
    try {
        co_await _textInjection.inject(text);
        _analytics.logEvent(QStringLiteral("text_inserted"));
        _endTrace(std::move(trace), QStringLiteral("ok"));
        co_return;
    } catch (const PlatformException &e) {
        reason = e.code();
        if (!isExpectedInsertionFailure(reason)) {
            failure = std::current_exception();
        }
    } catch (...) {
        reason = QStringLiteral("unknown");
        failure = std::current_exception();
    }
    if (failure) {
        reportHandledError(_parts.errors, failure, kOrigin);
    }
    _endTrace(std::move(trace), QStringLiteral("internal_error"));
    _analytics.logEvent(QStringLiteral("text_insertion_failed"), AnalyticsInput{{QStringLiteral("reason"), reason}});
    if (!_disposed) {
        _feedback.showInsertionFailure(text);
    }
}

void DictationUseCase::_handleError(const std::shared_ptr<RealtimeDictationSession> &session, std::exception_ptr error)
{
    _endTrace(session.get(), QStringLiteral("internal_error"));
    if (_removeFinalizing(session)) {
        reportHandledError(_parts.errors, error, kOrigin);
        _analytics.logEvent(QStringLiteral("dictation_failed"),
                            AnalyticsInput{{QStringLiteral("stage"), QStringLiteral("finalization")}});
        _feedback.showSessionFailure();
    } else if (_clearActiveSession(session)) {
        _fail(error);
    }
}

void DictationUseCase::_fail(std::exception_ptr error, const QString &stage)
{
    reportHandledError(_parts.errors, error, kOrigin);
    _analytics.logEvent(QStringLiteral("dictation_failed"), AnalyticsInput{{QStringLiteral("stage"), stage}});
    // A failure beside a recording session (its levels, the shortcut) must not leave the
    // microphone open behind an idle indicator: that session ends here, untranscribed.
    if (std::shared_ptr<RealtimeDictationSession> session = _session; session && _clearActiveSession(session)) {
        _endTrace(session.get(), QStringLiteral("internal_error"));
        auto cancel = [](std::shared_ptr<RealtimeDictationSession> s) -> QCoro::Task<void> { co_await s->cancel(); };
        _spawn(cancel(session), kOrigin);
    }
    _parts.shortcuts->unlock();
    _feedback.showFailure();
}

void DictationUseCase::_finish(const std::shared_ptr<RealtimeDictationSession> &session)
{
    // A session that ends without a text (nothing heard, or cancelled) ends its trace.
    _endTrace(session.get(), QStringLiteral("cancelled"));
    if (_removeFinalizing(session)) {
        _analytics.logEvent(QStringLiteral("dictation_empty"));
    }
    if (_clearActiveSession(session)) {
        _parts.shortcuts->unlock();
        _feedback.sendSnapshotToIndicator(_feedback.idle());
    } else {
        _feedback.send({.finalizingCount = static_cast<int>(_finalizing.size())});
    }
}

QCoro::Task<void> DictationUseCase::dispose()
{
    const std::shared_ptr<DictationUseCase> self = shared_from_this();
    QObject::disconnect(_lifecycle);
    _feedback.dispose();
    _disposed = true;
    _traces.clear();
    _cue.stop();
    _commands.cancel();
    _unseen.cancel();
    _pickedIds.cancel();
    _locations.cancel();
    _actions.cancel();
    _devices.cancel();
    if (_pendingStart) {
        const Completer<void> pending = *_pendingStart;
        co_await pending.future();
    }
    _levelSubscription.cancel();
    co_await _textInjection.dispose();
    co_await _parts.sounds->dispose();
    co_await _parts.engine->dispose();
}

} // namespace qv

#include "apps/desktop/features/dictation_view/dictation_view_cubit.h"

#include "apps/desktop/features/dictation/dictation_use_case.h"
#include "packages/common/features/dictation_history/dictation_transcript_repository.h"
#include "runtime/async/spawn.h"

namespace qv {

DictationViewState DictationViewState::copyWith(const Changes &changes) const
{
    DictationViewState next = *this;
    if (changes.fetchStatus) {
        next.fetchStatus = *changes.fetchStatus;
    }
    if (changes.updateStatus) {
        next.updateStatus = *changes.updateStatus;
    }
    if (changes.transcripts) {
        next.transcripts = *changes.transcripts;
    }
    if (changes.shortcutLabel) {
        next.shortcutLabel = *changes.shortcutLabel;
    }
    if (changes.errorMessage) {
        next.errorMessage = *changes.errorMessage;
    }
    return next;
}

DictationViewCubit::Dictation DictationViewCubit::Dictation::of(const DictationUseCase &useCase)
{
    return Dictation{[&useCase] { return useCase.shortcut(); }, useCase.shortcuts(), useCase.texts()};
}

DictationViewCubit::DictationViewCubit(Dictation dictation, std::shared_ptr<DictationTranscriptRepository> store,
                                       Messages messages, std::weak_ptr<AnalyticsService> analytics,
                                       CubitObserver *observer)
    : Cubit(DictationViewState{}, observer)
    , _dictation(std::move(dictation))
    , _store(std::move(store))
    , _messages(std::move(messages))
    , _analytics(AnalyticsEventLogger::forType<DictationViewCubit>(std::move(analytics)))
{
}

void DictationViewCubit::_update(const DictationViewState::Changes &changes)
{
    if (!isClosed()) {
        emit(state().copyWith(changes));
    }
}

void DictationViewCubit::initialize()
{
    _update({.shortcutLabel = _dictation.shortcut().shownLabel()});
    _texts = _dictation.texts.listen([this](const QString &text) {
        spawn(_saveTranscript(text), {}, QStringLiteral("DictationViewCubit"));
    });
    _shortcuts = _dictation.shortcuts.listen([this](const KeyCombo &combo) { _update({.shortcutLabel = combo.shownLabel()}); },
                                             [](std::exception_ptr) {});
    _list = _store->transcripts().listen(
        [this](const QList<DictationTranscript> &list) {
            _update({.fetchStatus = AsyncCommandStatus::completed,
                     .transcripts = list,
                     .errorMessage = std::optional<std::optional<QString>>(std::in_place)});
        },
        [this](std::exception_ptr error) {
            addError(error);
            _update({.fetchStatus = AsyncCommandStatus::error, .errorMessage = _messages.loadFailed()});
        });
    _store->initialize();
}

QCoro::Task<void> DictationViewCubit::_saveTranscript(QString text)
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<DictationTranscriptRepository> store = _store;
    _update({.updateStatus = AsyncCommandStatus::running, .errorMessage = std::optional<std::optional<QString>>(std::in_place)});
    std::exception_ptr failure;
    try {
        co_await store->saveTranscript(std::move(text));
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        co_return;
    }
    if (failure) {
        addError(failure);
        _analytics.logEvent(QStringLiteral("dictation_save_failed"));
        _update({.updateStatus = AsyncCommandStatus::error, .errorMessage = _messages.updateFailed()});
    } else {
        _analytics.logEvent(QStringLiteral("dictation_saved"));
        _update({.updateStatus = AsyncCommandStatus::completed});
    }
}

void DictationViewCubit::deleteTranscript(const QString &id)
{
    spawn(_delete(id), {}, QStringLiteral("DictationViewCubit"));
}

QCoro::Task<void> DictationViewCubit::_delete(QString id)
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<DictationTranscriptRepository> store = _store;
    _update({.updateStatus = AsyncCommandStatus::running, .errorMessage = std::optional<std::optional<QString>>(std::in_place)});
    std::exception_ptr failure;
    try {
        co_await store->deleteTranscript(std::move(id));
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        co_return;
    }
    if (failure) {
        addError(failure);
        _update({.updateStatus = AsyncCommandStatus::error, .errorMessage = _messages.updateFailed()});
    } else {
        _update({.updateStatus = AsyncCommandStatus::completed});
    }
}

void DictationViewCubit::load()
{
    spawn(_load(), {}, QStringLiteral("DictationViewCubit"));
}

QCoro::Task<void> DictationViewCubit::_load()
{
    const std::shared_ptr<DictationTranscriptRepository> store = _store;
    _update({.fetchStatus = AsyncCommandStatus::running, .errorMessage = std::optional<std::optional<QString>>(std::in_place)});
    co_await store->load();
}

QCoro::Task<void> DictationViewCubit::close()
{
    const std::shared_ptr<DictationTranscriptRepository> store = _store;
    const std::weak_ptr<bool> alive = _alive;
    co_await store->dispose();
    if (alive.expired()) {
        co_return;
    }
    _texts.cancel();
    _shortcuts.cancel();
    _list.cancel();
    _alive.reset();
    co_await Cubit::close();
}

} // namespace qv

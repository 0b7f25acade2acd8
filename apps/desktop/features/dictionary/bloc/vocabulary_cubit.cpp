/*
 * Loads the user's keyterms from the settings repository, edits them one at a time and publishes
 * each outcome as a new state. An edit passes from its public method through `_enqueue`, `_step`
 * and `_persist`: it becomes a function from the current list to the next one, waits its turn,
 * runs on the list then in the state, and is validated and written as a whole list. Changes
 * reported by the repository come in through a subscription and go straight into the state,
 * outside that queue. Coroutines and callbacks can outlast the cubit, so they hold a weak
 * reference to `_alive` and test it before touching any member.
 */
#include "apps/desktop/features/dictionary/bloc/vocabulary_cubit.h"

#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/common/models/user_vocabulary.h"
#include "packages/localization/generated/translations.h"
#include "runtime/async/spawn.h"
#include "runtime/core/error_reporter.h"

#include <QDebug>
#include <QUuid>

namespace qv {

QString catalogueString(const CatalogueRoot &texts, const CatalogueText &text)
{
    const std::optional<CatalogueEntry> entry = texts[text.key];
    if (!entry) {
        return text.key;
    }
    if (const auto *plain = std::get_if<QString>(&*entry)) {
        return *plain;
    }
    Arguments arguments;
    for (auto it = text.parameters.cbegin(); it != text.parameters.cend(); ++it) {
        arguments.insert(it.key(), TextArg(it.value()));
    }
    // An entry that isn't plain text must hold an `EntryBuilder`; any other alternative would make
    // `std::get` throw. Parameters are used only on this path, as a plain entry is returned
    // unchanged.
    return std::get<EntryBuilder>(*entry).text(arguments);
}

VocabularyState VocabularyState::copyWith(const Changes &changes) const
{
    VocabularyState next = *this;
    next.fetchStatus = changes.fetchStatus.value_or(fetchStatus);
    next.updateStatus = changes.updateStatus.value_or(updateStatus);
    if (changes.vocabulary) {
        next.vocabulary = *changes.vocabulary;
    }
    // The outer optional says whether to change the message, the inner one is its new value.
    // Callers that clear it therefore spell out `std::optional<QString>()`: a bare `{}` would
    // leave the outer one empty and keep the old message.
    if (changes.errorMessage) {
        next.errorMessage = *changes.errorMessage;
    }
    return next;
}

namespace {

QStringList termsOf(const QList<Keyterm> &vocabulary)
{
    QStringList terms;
    for (const Keyterm &entry : vocabulary) {
        terms << entry.term();
    }
    return terms;
}

// The comparison is exact and case-sensitive, so "Alpha" and "alpha" count as different terms.
bool hasTerm(const QList<Keyterm> &vocabulary, const QString &term)
{
    for (const Keyterm &entry : vocabulary) {
        if (entry.term() == term) {
            return true;
        }
    }
    return false;
}

} // namespace

VocabularyCubit::VocabularyCubit(std::shared_ptr<UserSettingsRepository> userSettings, Texts texts,
                                 CubitObserver *observer, std::weak_ptr<AnalyticsService> analytics)
    : Cubit<VocabularyState>(VocabularyState{}, observer), _userSettings(std::move(userSettings)),
      _texts(std::move(texts)), _analytics(AnalyticsEventLogger::forType<VocabularyCubit>(std::move(analytics)))
{
    // load() never fails and checks after each await that this holder is still there.
    spawn(load(), std::weak_ptr<ErrorReporter>(), QStringLiteral("VocabularyCubit"));
    // The callbacks hold a weak copy, and `_alive` is the sole owner, so expiry means the
    // destructor has begun. That test must come first, since `isClosed()` already reads the cubit.
    const std::weak_ptr<bool> alive = _alive;
    _updates = _userSettings->subscribeOnUpdate().listen(
        [this, alive](const std::optional<UserSettings> &settings) {
            if (!alive.expired() && !isClosed()) {
                _handleUserSettingsUpdate(settings);
            }
        },
        [this, alive](std::exception_ptr error) {
            if (!alive.expired()) {
                addError(error);
            }
        });
}

VocabularyCubit::~VocabularyCubit()
{
    // Reset before cancelling, so that whatever resumes from here on finds the cubit gone.
    _alive.reset();
    _updates.cancel();
}

QString VocabularyCubit::_title() const
{
    // `_texts` is called anew for each message, so the wording comes from the translations it
    // returns at that moment.
    return _texts().common().settings().dictionary().title();
}

QCoro::Task<void> VocabularyCubit::load()
{
    const std::weak_ptr<bool> alive = _alive;
    // This copy lives in the coroutine frame and keeps the repository alive across the await even
    // if the cubit is destroyed meanwhile.
    const std::shared_ptr<UserSettingsRepository> store = _userSettings;
    if (isClosed()) {
        co_return;
    }
    emit(state().copyWith({.fetchStatus = AsyncCommandStatus::running, .errorMessage = std::optional<QString>()}));
    std::exception_ptr failure;
    try {
        const std::optional<UserSettings> settings = co_await store->getUserSettings();
        if (alive.expired() || isClosed()) {
            co_return;
        }
        // No settings record and a record without a vocabulary both give an empty list and still
        // count as a completed load.
        QList<Keyterm> vocabulary = settings ? settings->userVocabulary.value_or(QList<Keyterm>()) : QList<Keyterm>();
        emit(state().copyWith({.fetchStatus = AsyncCommandStatus::completed,
                               .vocabulary = std::move(vocabulary),
                               .errorMessage = std::optional<QString>()}));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        co_return;
    }
    // A cubit that is closed but not yet destroyed still reports the failure; it just emits no
    // state. The list already held stays as it was.
    addError(failure);
    qWarning().noquote() << QStringLiteral("VocabularyCubit.load failed: %1").arg(describeError(failure));
    if (!isClosed()) {
        const QString message = _texts().common().settings().loading().failed().message(_title());
        emit(state().copyWith({.fetchStatus = AsyncCommandStatus::error, .errorMessage = message}));
    }
}

QCoro::Task<void> VocabularyCubit::addTerm(QString term)
{
    const QString text = term.trimmed();
    return _enqueue(QStringLiteral("vocabulary_term_added"),
                    [text](const QList<Keyterm> &current) -> std::optional<QList<Keyterm>> {
                        // Checked when the step runs, not when the method is called: of two quick
                        // adds of " beta " and "beta", the second finds the term once the first is
                        // written, and writes nothing.
                        if (text.isEmpty() || hasTerm(current, text)) {
                            return std::nullopt;
                        }
                        QList<Keyterm> next = current;
                        next.append(Keyterm(QUuid::createUuid().toString(QUuid::WithoutBraces), text));
                        return next;
                    },
                    false);
}

QCoro::Task<void> VocabularyCubit::updateTerm(QString key, QString term)
{
    const QString text = term.trimmed();
    return _enqueue(QStringLiteral("vocabulary_term_updated"),
                    [key, text](const QList<Keyterm> &current) -> std::optional<QList<Keyterm>> {
                        const auto entry = std::find_if(current.cbegin(), current.cend(),
                                                        [&](const Keyterm &k) { return k.key() == key; });
                        // The end check must stay first because `entry->term()` dereferences the
                        // iterator. A term held by another entry also turns the edit into no
                        // change.
                        if (entry == current.cend() || text.isEmpty() || entry->term() == text || hasTerm(current, text)) {
                            return std::nullopt;
                        }
                        QList<Keyterm> next = current;
                        // The offset found in `current` is valid in its copy: renaming "beta" in
                        // alpha, beta replaces index 1. The key stays, so the entry keeps its
                        // identity and position.
                        next[entry - current.cbegin()] = Keyterm(key, text);
                        return next;
                    },
                    false);
}

QCoro::Task<void> VocabularyCubit::removeTerm(QString key)
{
    return _enqueue(QStringLiteral("vocabulary_term_deleted"),
                    [key](const QList<Keyterm> &current) -> std::optional<QList<Keyterm>> {
                        QList<Keyterm> next;
                        for (const Keyterm &entry : current) {
                            if (entry.key() != key) {
                                next.append(entry);
                            }
                        }
                        // An equal size means that no entry had this key, so nothing is written.
                        if (next.size() == current.size()) {
                            return std::nullopt;
                        }
                        return next;
                    },
                    true);
}

QCoro::Task<void> VocabularyCubit::_enqueue(QString eventName, Transform transform, bool removal)
{
    const std::weak_ptr<bool> alive = _alive;
    // This lambda is deliberately no coroutine: a coroutine lambda's captures live in the closure,
    // not in its frame, and could be gone after a suspension. `_step` takes its arguments by value
    // and so owns them.
    SerialQueue::Step step = [this, alive, eventName, transform, removal]() -> QCoro::Task<void> {
        if (alive.expired() || isClosed()) {
            return []() -> QCoro::Task<void> { co_return; }();
        }
        return _step(eventName, transform, removal);
    };
    return _queue.enqueue(std::move(step));
}

QCoro::Task<void> VocabularyCubit::_step(QString eventName, Transform transform, bool removal)
{
    std::optional<QList<Keyterm>> next = transform(state().vocabulary);
    if (!next) {
        co_return;
    }
    QCoro::Task<void> persisting = _persist(std::move(eventName), std::move(*next), removal);
    // No member is touched after this await, so no alive check follows it.
    co_await persisting;
}

QCoro::Task<void> VocabularyCubit::_persist(QString eventName, QList<Keyterm> vocabulary, bool removal)
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<UserSettingsRepository> store = _userSettings;
    std::exception_ptr failure;
    try {
        const std::optional<UserSettings> settings = co_await store->getUserSettings();
        if (alive.expired() || isClosed()) {
            co_return;
        }
        // A removal can only shrink the lists, so it is never refused: a stored list that
        // already breaks a limit (written by another client) must stay repairable.
        if (!removal) {
            QStringList triggers;
            if (settings && settings->textSnippets) {
                for (const TextSnippet &snippet : *settings->textSnippets) {
                    triggers << snippet.trigger;
                }
            }
            // The old and the new list are measured with the same snippet triggers, taken from the
            // record just read.
            const int previousCount = uniqueVocabularyCount(termsOf(state().vocabulary), triggers);
            if (const std::optional<CatalogueText> rejected =
                    validateUserVocabulary(termsOf(vocabulary), triggers, previousCount)) {
                // A rejected edit ends here with the list unchanged, nothing written and no event
                // logged.
                emit(state().copyWith(
                    {.updateStatus = AsyncCommandStatus::error, .errorMessage = catalogueString(_texts(), *rejected)}));
                co_return;
            }
        }
        emit(state().copyWith({.updateStatus = AsyncCommandStatus::running, .errorMessage = std::optional<QString>()}));
        // Passed without `std::move` because the state below falls back to `vocabulary` when the
        // written record carries none.
        const UserSettings written = co_await store->updateUserVocabulary(vocabulary);
        if (alive.expired() || isClosed()) {
            co_return;
        }
        emit(state().copyWith({.updateStatus = AsyncCommandStatus::completed,
                               .vocabulary = written.userVocabulary.value_or(vocabulary),
                               .errorMessage = std::optional<QString>()}));
        _analytics.logEvent(eventName);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        co_return;
    }
    addError(failure);
    qWarning().noquote() << QStringLiteral("VocabularyCubit._persist failed: %1").arg(describeError(failure));
    if (!isClosed()) {
        const QString message = _texts().common().settings().update().failed().message(_title());
        emit(state().copyWith({.updateStatus = AsyncCommandStatus::error, .errorMessage = message}));
    }
}

void VocabularyCubit::_handleUserSettingsUpdate(const std::optional<UserSettings> &settings)
{
    if (!settings) {
        return;
    }
    QList<Keyterm> vocabulary = settings->userVocabulary.value_or(QList<Keyterm>());
    // While a write is running, only the list is replaced; `_persist` still has to set the final
    // update status. Otherwise the update also clears an earlier error, such as that of a failed
    // write.
    if (state().updateStatus == AsyncCommandStatus::running) {
        emit(state().copyWith({.fetchStatus = AsyncCommandStatus::completed, .vocabulary = std::move(vocabulary)}));
        return;
    }
    emit(state().copyWith({.fetchStatus = AsyncCommandStatus::completed,
                           .updateStatus = AsyncCommandStatus::completed,
                           .vocabulary = std::move(vocabulary),
                           .errorMessage = std::optional<QString>()}));
}

QCoro::Task<void> VocabularyCubit::close()
{
    _updates.cancel();
    // The qualified name calls the base version directly; an unqualified `close()` would call this
    // override again. `_alive` stays set, so pending steps are stopped by `isClosed()` instead.
    QCoro::Task<void> closing = Cubit<VocabularyState>::close();
    co_await closing;
}

} // namespace qv

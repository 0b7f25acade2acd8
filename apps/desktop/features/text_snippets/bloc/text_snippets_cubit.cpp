#include "apps/desktop/features/text_snippets/bloc/text_snippets_cubit.h"

#include "apps/desktop/features/dictionary/bloc/vocabulary_cubit.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/common/models/user_vocabulary.h"
#include "packages/localization/generated/translations.h"
#include "runtime/async/spawn.h"

#include <QSet>
#include <QUuid>

namespace qv {

TextSnippetsState TextSnippetsState::copyWith(const Changes &changes) const
{
    TextSnippetsState next = *this;
    next.fetchStatus = changes.fetchStatus.value_or(fetchStatus);
    next.updateStatus = changes.updateStatus.value_or(updateStatus);
    if (changes.snippets) {
        next.snippets = *changes.snippets;
    }
    if (changes.errorMessage) {
        next.errorMessage = *changes.errorMessage;
    }
    return next;
}

QString normalizeSnippetTrigger(const QString &trigger)
{
    // Every Unicode blank counts (a no-break space typed or pasted in, say), as spoken
    // triggers are matched word by word.
    const auto blank = [](QChar c) { return c.isSpace() || c == QChar(0xfeff); };
    QString normalized;
    normalized.reserve(trigger.size());
    bool gap = false;
    for (const QChar c : trigger) {
        if (blank(c)) {
            gap = !normalized.isEmpty();
            continue;
        }
        if (gap) {
            normalized += QLatin1Char(' ');
            gap = false;
        }
        normalized += c;
    }
    return normalized;
}

namespace {

QStringList triggersOf(const QList<TextSnippet> &snippets)
{
    QStringList triggers;
    for (const TextSnippet &snippet : snippets) {
        triggers << snippet.trigger;
    }
    return triggers;
}

} // namespace

TextSnippetsCubit::TextSnippetsCubit(std::shared_ptr<UserSettingsRepository> userSettings, Texts texts,
                                     CubitObserver *observer, std::weak_ptr<AnalyticsService> analytics)
    : Cubit<TextSnippetsState>(TextSnippetsState{}, observer), _userSettings(std::move(userSettings)),
      _texts(std::move(texts)), _analytics(AnalyticsEventLogger::forType<TextSnippetsCubit>(std::move(analytics)))
{
}

TextSnippetsCubit::~TextSnippetsCubit()
{
    _alive.reset();
}

QString TextSnippetsCubit::_title() const
{
    return _texts().desktop().textSnippets().title();
}

QCoro::Task<void> TextSnippetsCubit::load()
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<UserSettingsRepository> store = _userSettings;
    if (isClosed()) {
        co_return;
    }
    emit(state().copyWith({.fetchStatus = AsyncCommandStatus::running, .errorMessage = std::optional<QString>()}));
    std::exception_ptr failure;
    try {
        const UserSettings settings = co_await store->getUserSettingsOrDefault();
        if (alive.expired() || isClosed()) {
            co_return;
        }
        emit(state().copyWith({.fetchStatus = AsyncCommandStatus::completed, .snippets = settings.textSnippets}));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        co_return;
    }
    addError(failure);
    if (!isClosed()) {
        const QString message = _texts().common().settings().loading().failed().message(_title());
        emit(state().copyWith({.fetchStatus = AsyncCommandStatus::error, .errorMessage = message}));
    }
}

QCoro::Task<void> TextSnippetsCubit::save(std::optional<QString> id, QString text, QString trigger)
{
    const QString normalized = normalizeSnippetTrigger(trigger);
    if (!id) {
        return _enqueue(QStringLiteral("snippet_added"),
                        [normalized, text](const QList<TextSnippet> &current) {
                            QList<TextSnippet> next = current;
                            next.append({QUuid::createUuid().toString(QUuid::WithoutBraces), normalized, text});
                            return next;
                        },
                        false);
    }
    const QString key = *id;
    return _enqueue(QStringLiteral("snippet_updated"),
                    [key, normalized, text](const QList<TextSnippet> &current) {
                        QList<TextSnippet> next;
                        for (const TextSnippet &snippet : current) {
                            if (snippet.id != key) {
                                next.append(snippet);
                            }
                        }
                        next.append({key, normalized, text});
                        return next;
                    },
                    false);
}

QCoro::Task<void> TextSnippetsCubit::remove(QString id)
{
    return _enqueue(QStringLiteral("snippet_deleted"),
                    [id](const QList<TextSnippet> &current) {
                        QList<TextSnippet> next;
                        for (const TextSnippet &snippet : current) {
                            if (snippet.id != id) {
                                next.append(snippet);
                            }
                        }
                        return next;
                    },
                    true);
}

QCoro::Task<void> TextSnippetsCubit::_enqueue(QString eventName, Transform transform, bool removal)
{
    const std::weak_ptr<bool> alive = _alive;
    SerialQueue::Step step = [this, alive, eventName, transform, removal]() -> QCoro::Task<void> {
        if (alive.expired() || isClosed()) {
            return []() -> QCoro::Task<void> { co_return; }();
        }
        return _step(eventName, transform, removal);
    };
    return _queue.enqueue(std::move(step));
}

std::optional<QString> TextSnippetsCubit::_validate(const QList<TextSnippet> &next, const QList<TextSnippet> &stored,
                                                    const QStringList &terms) const
{
    for (const TextSnippet &snippet : next) {
        if (snippet.trigger.isEmpty() || snippet.text.trimmed().isEmpty()) {
            return _texts().desktop().textSnippets().missing();
        }
    }
    QSet<QString> seen;
    for (const TextSnippet &snippet : next) {
        const QString folded = snippet.trigger.toLower();
        if (seen.contains(folded)) {
            return _texts().desktop().textSnippets().duplicate();
        }
        seen.insert(folded);
    }
    const int previousCount = uniqueVocabularyCount(terms, triggersOf(stored));
    if (const std::optional<CatalogueText> rejected = validateUserVocabulary(terms, triggersOf(next), previousCount)) {
        return catalogueString(_texts(), *rejected);
    }
    return std::nullopt;
}

QCoro::Task<void> TextSnippetsCubit::_step(QString eventName, Transform transform, bool removal)
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<UserSettingsRepository> store = _userSettings;
    emit(state().copyWith({.updateStatus = AsyncCommandStatus::running, .errorMessage = std::optional<QString>()}));
    std::exception_ptr failure;
    try {
        // The change applies to the snippets as stored now, so one made on another device
        // since this screen loaded is kept.
        const UserSettings settings = co_await store->getUserSettingsOrDefault();
        if (alive.expired() || isClosed()) {
            co_return;
        }
        const QList<TextSnippet> stored = settings.textSnippets.value_or(QList<TextSnippet>());
        QList<TextSnippet> next = transform(stored);
        // A removal only shrinks the list, so it is never refused: a stored list that
        // already breaks a rule (written by another client) must stay repairable.
        if (!removal) {
            QStringList terms;
            for (const Keyterm &entry : settings.userVocabulary.value_or(QList<Keyterm>())) {
                terms << entry.term();
            }
            if (const std::optional<QString> rejected = _validate(next, stored, terms)) {
                emit(state().copyWith({.updateStatus = AsyncCommandStatus::error, .errorMessage = *rejected}));
                co_return;
            }
        }
        co_await store->updateTextSnippets(next);
        if (alive.expired() || isClosed()) {
            co_return;
        }
        emit(state().copyWith({.updateStatus = AsyncCommandStatus::completed, .snippets = std::move(next)}));
        _analytics.logEvent(eventName);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        co_return;
    }
    addError(failure);
    if (!isClosed()) {
        const QString message = _texts().common().settings().update().failed().message(_title());
        emit(state().copyWith({.updateStatus = AsyncCommandStatus::error, .errorMessage = message}));
    }
}

} // namespace qv

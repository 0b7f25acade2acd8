#include "packages/common/features/dictation_history/dictation_transcript_repository.h"

#include "packages/common/services_graphql/custom_model_queries.h"
#include "packages/common/services_graphql/merge_newest.h"
#include "runtime/async/spawn.h"
#include "runtime/core/error_reporter.h"
#include "runtime/core/json.h"

#include <algorithm>

namespace qv {

namespace {

const QString kOrigin = QStringLiteral("DictationTranscriptRepository");

DateTime instantOf(const QDateTime &local)
{
    return DateTime::fromTimePoint(std::chrono::system_clock::time_point{std::chrono::milliseconds{local.toMSecsSinceEpoch()}});
}

} // namespace

std::shared_ptr<DictationTranscriptRepository> DictationTranscriptRepository::create(
    EntityGraphQLService<DictationTranscriptEntity> records, CurrentUserId currentUserId, Clock &clock,
    std::weak_ptr<ErrorReporter> errors)
{
    return std::shared_ptr<DictationTranscriptRepository>(
        new DictationTranscriptRepository(std::move(records), std::move(currentUserId), clock, std::move(errors)));
}

DictationTranscriptRepository::DictationTranscriptRepository(EntityGraphQLService<DictationTranscriptEntity> records,
                                                             CurrentUserId currentUserId, Clock &clock,
                                                             std::weak_ptr<ErrorReporter> errors)
    : _records(std::move(records))
    , _currentUserId(std::move(currentUserId))
    , _clock(clock)
    , _errors(errors)
    , _transcripts(StreamController<QList<DictationTranscript>>::broadcast(Delivery::Async, errors))
{
}

void DictationTranscriptRepository::initialize()
{
    const std::weak_ptr<DictationTranscriptRepository> self = weak_from_this();
    try {
        _created = _records.subscribeOnCreate().listen([this, self](const cloud::GraphQLResponse<DictationTranscriptEntity> &event) {
            if (!event.data) {
                return;
            }
            const DictationTranscriptEntity record = *event.data;
            spawn(_afterFirstLoad([self, record] {
                      if (auto me = self.lock()) {
                          me->_add(record);
                      }
                  }),
                  _errors, kOrigin);
        });
        _updated = _records.subscribeOnUpdate().listen([this, self](const cloud::GraphQLResponse<DictationTranscriptEntity> &event) {
            if (!event.data || event.data->archived() != true) {
                return;
            }
            const QString id = event.data->id();
            spawn(_afterFirstLoad([self, id] {
                      if (auto me = self.lock()) {
                          me->_remove(id);
                      }
                  }),
                  _errors, kOrigin);
        });
    } catch (...) {
        reportHandledError(_errors, std::current_exception(), kOrigin);
    }
    auto firstLoad = [](std::shared_ptr<DictationTranscriptRepository> me, Completer<void> done) -> QCoro::Task<void> {
        co_await me->load();
        done.complete();
    };
    spawn(firstLoad(shared_from_this(), _firstLoad), _errors, kOrigin);
    _refreshTimer = _clock.periodic(kRefreshInterval, [this] { spawn(_refresh(), _errors, kOrigin); });
}

QCoro::Task<void> DictationTranscriptRepository::_afterFirstLoad(std::function<void()> apply)
{
    const Completer<void> firstLoad = _firstLoad;
    co_await firstLoad.future();
    apply();
}

QCoro::Task<QList<DictationTranscript>> DictationTranscriptRepository::_fetch()
{
    const std::shared_ptr<DictationTranscriptRepository> self = shared_from_this();
    const QString owner = co_await _currentUserId();
    auto request = CustomModelQueries::listByIndex(_records.modelProvider(), DictationTranscriptEntityModelType,
                                                   QStringLiteral("dictationsByOwner"), QStringLiteral("byOwnerCreatedAt"),
                                                   kPageSize, owner, {.sortDirection = QStringLiteral("DESC")});
    const QList<DictationTranscriptEntity> records = co_await _records.query(std::move(request));
    QList<DictationTranscript> list;
    for (const DictationTranscriptEntity &record : records) {
        if (record.archived() != true) {
            list.append(DictationTranscript::fromEntity(record));
        }
    }
    co_return list;
}

QCoro::Task<void> DictationTranscriptRepository::load()
{
    const std::shared_ptr<DictationTranscriptRepository> self = shared_from_this();
    try {
        const QList<DictationTranscript> fetched = co_await _fetch();
        _emitFullList(fetched);
    } catch (...) {
        if (!_transcripts.isClosed()) {
            _transcripts.addError(std::current_exception());
        }
    }
}

QCoro::Task<void> DictationTranscriptRepository::_refresh()
{
    const std::shared_ptr<DictationTranscriptRepository> self = shared_from_this();
    try {
        const QList<DictationTranscript> fetched = co_await _fetch();
        _emitFullList(fetched);
    } catch (...) {
        reportHandledError(_errors, std::current_exception(), kOrigin);
    }
}

void DictationTranscriptRepository::_emitFullList(const QList<DictationTranscript> &fetched)
{
    if (_disposed) {
        return;
    }
    const QList<DictationTranscript> merged = mergeNewest<DictationTranscript>(
        _current, fetched, [](const DictationTranscript &t) { return t.id; },
        TimeOf<DictationTranscript>(), [](const DictationTranscript &t) -> std::optional<DateTime> { return instantOf(t.createdAt); },
        _clock.now());
    _emit(merged);
}

void DictationTranscriptRepository::_emit(QList<DictationTranscript> list)
{
    if (_disposed) {
        return;
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const DictationTranscript &a, const DictationTranscript &b) { return a.createdAt > b.createdAt; });
    _current = list;
    if (!_transcripts.isClosed()) {
        _transcripts.add(std::move(list));
    }
}

void DictationTranscriptRepository::_add(const DictationTranscriptEntity &record)
{
    const DictationTranscript item = DictationTranscript::fromEntity(record);
    QList<DictationTranscript> list;
    for (const DictationTranscript &current : _current) {
        if (current.id != item.id) {
            list.append(current);
        }
    }
    list.append(item);
    _emit(std::move(list));
}

void DictationTranscriptRepository::_remove(const QString &id)
{
    QList<DictationTranscript> list;
    for (const DictationTranscript &current : _current) {
        if (current.id != id) {
            list.append(current);
        }
    }
    _emit(std::move(list));
}

QCoro::Task<void> DictationTranscriptRepository::saveTranscript(QString text)
{
    const std::shared_ptr<DictationTranscriptRepository> self = shared_from_this();
    const QString owner = co_await _currentUserId();
    const auto now = _clock.now();
    DictationTranscriptEntity::Fields fields;
    fields.expiresAt = Timestamp::fromTimePoint(now).plusSeconds(kExpirySeconds);
    DictationTranscriptEntity record(owner, DateTime::fromTimePoint(now), std::move(text), fields);
    co_await _records.create(std::move(record));
}

QCoro::Task<void> DictationTranscriptRepository::deleteTranscript(QString id)
{
    const std::shared_ptr<DictationTranscriptRepository> self = shared_from_this();
    const Json archive{{"id", id.toStdString()}, {"archived", true}};
    co_await _records.update(DictationTranscriptEntity::fromJson(archive));
}

QCoro::Task<void> DictationTranscriptRepository::dispose()
{
    _disposed = true;
    _refreshTimer.cancel();
    _created.cancel();
    _updated.cancel();
    _transcripts.close();
    co_return;
}

} // namespace qv

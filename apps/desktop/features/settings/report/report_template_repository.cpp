/*
 * Holds the user's template records in `stored` and turns them into the sorted, converted list
 * that listeners and callers get. Full loads bring the whole set and events bring single records;
 * both end in publish(), which also starts or stops the periodic refresh. Coroutines hold Impl by
 * shared pointer, while timer and event callbacks hold it weakly, so a load under way can finish
 * after the repository is gone. The `disposed` and `closed` flags then keep its result from
 * listeners and from starting a new timer.
 */
#include "apps/desktop/features/settings/report/report_template_repository.h"

#include "packages/common/services_graphql/custom_model_queries.h"
#include "packages/common/services_graphql/merge_newest.h"
#include "runtime/async/spawn.h"

#include <QDebug>

#include <algorithm>
#include <vector>

namespace qv {

namespace {

void templatesLog(const QString &line)
{
    qDebug().noquote() << QStringLiteral("[ReportTemplateRepository]") << line;
}

// A template still waiting to start counts too, so the refresh covers the time before processing
// begins.
bool isGenerating(const ReportTemplate &item)
{
    return item.status == ProcessingStatusEnum::processing || item.status == ProcessingStatusEnum::initial;
}

bool createdLater(const ReportTemplateEntity &a, const ReportTemplateEntity &b)
{
    // Two records without a creation time give false both ways, which makes them equal for the
    // sort and keeps their stored order. With one time missing, the dated record goes first: dated
    // against undated is true, undated against dated is false.
    if (!a.createdAt() || !b.createdAt()) {
        return a.createdAt().has_value() && !b.createdAt().has_value();
    }
    return detail::isLaterInstant(*a.createdAt(), *b.createdAt());
}

} // namespace

// Lives in a shared_ptr from the start, because weak_from_this() and shared_from_this() need one.
// For that reason the subscriptions are made in the repository's constructor and not in Impl's,
// where no shared owner exists yet.
struct ReportTemplateRepository::Impl : std::enable_shared_from_this<Impl> {
    Impl(EntityGraphQLService<ReportTemplateEntity> records, CurrentUserIdProvider currentUserId, Clock &clock,
         std::weak_ptr<ErrorReporter> errors)
        : records(std::move(records)), currentUserId(std::move(currentUserId)), clock(clock), errors(std::move(errors))
    {
    }

    const EntityGraphQLService<ReportTemplateEntity> records;
    const CurrentUserIdProvider currentUserId;
    Clock &clock;
    const std::weak_ptr<ErrorReporter> errors;
    bool disposed = false;
    std::vector<StreamSubscription> events;
    // Raw records as last merged. An event's refetch may put an archived record here; publish()
    // leaves it out of the list.
    QList<ReportTemplateEntity> stored;
    // None until the first publication, so a listener can tell "not loaded yet" from an empty
    // list.
    Templates latest;
    bool closed = false;
    // One controller per listener, each buffering until its listener arrives.
    std::vector<StreamController<Templates>> listeners;
    Timer refreshTimer;

    void report(std::exception_ptr error, const QString &log)
    {
        templatesLog(log + QStringLiteral(": ") + describeError(error));
        reportHandledError(errors, error, QStringLiteral("ReportTemplateRepository"));
    }

    // Newer copies win by update time. A single refetched record says nothing about the others, so
    // just the full list passes creation times and the current time along, which the merge needs
    // to judge stored records the list lacks.
    void merge(const QList<ReportTemplateEntity> &fetched, bool isFullList)
    {
        const KeyOf<ReportTemplateEntity> key = [](const ReportTemplateEntity &e) { return e.id(); };
        const TimeOf<ReportTemplateEntity> updated = [](const ReportTemplateEntity &e) { return e.updatedAt(); };
        if (isFullList) {
            const TimeOf<ReportTemplateEntity> created = [](const ReportTemplateEntity &e) { return e.createdAt(); };
            stored = mergeNewest(stored, fetched, key, updated, created, clock.now());
        } else {
            stored = mergeNewest(stored, fetched, key, updated);
        }
    }

    // An id that is not stored changes nothing, so a repeated delete event does no harm.
    void remove(const QString &id)
    {
        stored.removeIf([&id](const ReportTemplateEntity &e) { return e.id() == id; });
    }

    // Returns the list even when closed, so a getTemplates() call that was under way at dispose()
    // still gets its answer, while `latest` and the listeners stay as they were.
    QList<ReportTemplate> publish()
    {
        QList<ReportTemplateEntity> visible;
        for (const ReportTemplateEntity &entity : stored) {
            // An unset archived flag counts as not archived.
            if (entity.archived() != true) {
                visible.append(entity);
            }
        }
        std::stable_sort(visible.begin(), visible.end(), createdLater);
        QList<ReportTemplate> converted;
        converted.reserve(visible.size());
        for (const ReportTemplateEntity &entity : visible) {
            converted.append(ReportTemplate::fromRepository(entity, clock.now()));
        }
        // Comes before the listeners are told: they are served synchronously, and one that asks
        // isRefreshingGenerating() from its callback must get the answer that fits the new list.
        syncRefreshTimer(converted);
        if (!closed) {
            latest = converted;
            for (StreamController<Templates> &listener : listeners) {
                if (!listener.isClosed()) {
                    listener.add(latest);
                }
            }
        }
        return converted;
    }

    void syncRefreshTimer(const QList<ReportTemplate> &converted)
    {
        // A load that outlives dispose() still ends here and must not start the timer again.
        if (disposed) {
            return;
        }
        const bool generating = std::any_of(converted.begin(), converted.end(), isGenerating);
        if (!generating) {
            refreshTimer.cancel();
            return;
        }
        // A running timer keeps its rhythm. Restarting it on each publication would push the tick
        // back: with events every 10 s, a 15 s period would not elapse.
        if (refreshTimer.isActive()) {
            return;
        }
        // Impl owns the timer, so a shared pointer in its callback would form a cycle and keep
        // both alive.
        const std::weak_ptr<Impl> weak = weak_from_this();
        refreshTimer = clock.periodic(kGeneratingRefreshPeriod, [weak] {
            if (auto self = weak.lock(); self && !self->disposed) {
                spawn(refreshTick(self), self->errors, QStringLiteral("ReportTemplateRepository"));
            }
        });
    }

    // Static with the shared pointer taken by value: the copy in the coroutine frame keeps Impl
    // alive across both waits, whatever happens to the repository.
    static QCoro::Task<QList<ReportTemplate>> fullLoad(std::shared_ptr<Impl> self)
    {
        try {
            const QString owner = co_await self->currentUserId();
            ListByIndexOptions options;
            options.where = QueryField(ReportTemplateEntity::ARCHIVED).ne(true);
            auto request = CustomModelQueries::listByIndex(self->records.modelProvider(), ReportTemplateEntityModelType,
                                                           QStringLiteral("reportTemplateEntitiesByOwner"),
                                                           QStringLiteral("reportTemplateEntitiesByOwner"), 500, owner,
                                                           options);
            const QList<ReportTemplateEntity> fetched = co_await self->records.query(std::move(request));
            // Reached after both waits have succeeded, so a failed query leaves the stored records
            // and the published list untouched.
            self->merge(fetched, true);
            QList<ReportTemplate> published = self->publish();
            co_return published;
        } catch (...) {
            templatesLog(QStringLiteral("Error fetching templates: ") + describeError(std::current_exception()));
            // Passed on, since the callers differ: getTemplates() hands the failure to whoever
            // asked, while the first load, the timer tick and the event fallback report it and end
            // normally.
            throw;
        }
    }

    // A failure is logged and reported but leaves the timer running, so the next period tries
    // again.
    static QCoro::Task<void> refreshTick(std::shared_ptr<Impl> self)
    {
        try {
            co_await fullLoad(self);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            templatesLog(QStringLiteral("Report template generation refresh failed: ") + describeError(error));
            reportHandledError(self->errors, error, QStringLiteral("ReportTemplateRepository"));
        }
    }

    static QCoro::Task<void> firstLoad(std::shared_ptr<Impl> self)
    {
        try {
            co_await fullLoad(self);
        } catch (...) {
            self->report(std::current_exception(), QStringLiteral("Initial report template refresh failed"));
        }
    }

    // The event serves as a notice with an id; the record itself is read anew. A record that is no
    // longer found is removed, and a failed read falls back to a full load.
    static QCoro::Task<void> refreshFromEvent(std::shared_ptr<Impl> self, QString id)
    {
        // Kept for after the handler, because co_await is not allowed inside a catch block and the
        // fallback has to wait.
        std::exception_ptr failure;
        try {
            const ReportTemplateEntityModelIdentifier identifier(id);
            const std::optional<ReportTemplateEntity> record = co_await self->records.get(identifier);
            // dispose() may have run during the wait; the result is then dropped.
            if (self->disposed) {
                co_return;
            }
            if (record) {
                self->merge({*record}, false);
            } else {
                self->remove(id);
            }
            self->publish();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        self->report(failure, QStringLiteral("Report template refetch failed"));
        if (self->disposed) {
            co_return;
        }
        try {
            co_await fullLoad(self);
        } catch (...) {
            self->report(std::current_exception(), QStringLiteral("Report template fallback refresh failed"));
        }
    }

    // Events without data or without an id are ignored, as there is nothing to look up. A delete
    // is applied at once from its id, while create and update go through a refetch.
    void onEvent(const cloud::GraphQLResponse<ReportTemplateEntity> &event, bool deleted)
    {
        if (disposed || !event.data || event.data->id().isEmpty()) {
            return;
        }
        const QString id = event.data->id();
        if (deleted) {
            remove(id);
            // Runs directly in the event stream's callback, with no spawned task to take an
            // exception, so it is caught here.
            try {
                publish();
            } catch (...) {
                report(std::current_exception(), QStringLiteral("Report template removal failed"));
            }
            return;
        }
        spawn(refreshFromEvent(shared_from_this(), id), errors, QStringLiteral("ReportTemplateRepository"));
    }
};

ReportTemplateRepository::ReportTemplateRepository(EntityGraphQLService<ReportTemplateEntity> records,
                                                   CurrentUserIdProvider currentUserId, Clock &clock,
                                                   std::weak_ptr<ErrorReporter> errors)
    : _impl(std::make_shared<Impl>(std::move(records), std::move(currentUserId), clock, std::move(errors)))
{
    // Impl owns the subscriptions, so their handlers hold it weakly, for the same reason as the
    // timer.
    const std::weak_ptr<Impl> weak = _impl;
    const auto handler = [weak](bool deleted) {
        return [weak, deleted](const cloud::GraphQLResponse<ReportTemplateEntity> &event) {
            if (auto self = weak.lock()) {
                self->onEvent(event, deleted);
            }
        };
    };
    // Subscribing asks the cloud client for its model catalogue at once, and an unconfigured
    // client refuses right here: that must not escape into whoever opened the settings.
    // The store then goes on with what the loads bring.
    try {
        // Each subscription is stored as soon as it exists. If the second one throws, the first
        // stays in `events` and goes on delivering.
        _impl->events.push_back(_impl->records.subscribeOnCreate().listen(handler(false)));
        _impl->events.push_back(_impl->records.subscribeOnUpdate().listen(handler(false)));
        _impl->events.push_back(_impl->records.subscribeOnDelete().listen(handler(true)));
    } catch (...) {
        _impl->report(std::current_exception(), QStringLiteral("Report template subscriptions failed"));
    }
    // Started after subscribing, so a change made while the load runs is announced by an event,
    // and outside the try block, so it runs even when subscribing failed.
    spawn(Impl::firstLoad(_impl), _impl->errors, QStringLiteral("ReportTemplateRepository"));
}

// Needed although Impl is shared: a coroutine under way may keep Impl alive beyond this point, and
// it must find the flags set.
ReportTemplateRepository::~ReportTemplateRepository()
{
    dispose();
}

QCoro::Task<QList<ReportTemplate>> ReportTemplateRepository::getTemplates()
{
    return Impl::fullLoad(_impl);
}

Stream<ReportTemplateRepository::Templates> ReportTemplateRepository::customTemplatesStream() const
{
    auto controller = StreamController<Templates>::single(Delivery::Sync, _impl->errors);
    // Added before anyone can listen; the controller buffers it, so it is the first value the
    // listener gets.
    controller.add(_impl->latest);
    // After dispose() a new stream still gives the last list and then ends.
    if (_impl->closed) {
        controller.close();
    }
    Stream<Templates> stream = controller.stream();
    _impl->listeners.push_back(std::move(controller));
    return stream;
}

// Refers to the live member, which the next publication overwrites; copy it to keep a snapshot.
const ReportTemplateRepository::Templates &ReportTemplateRepository::customTemplates() const
{
    return _impl->latest;
}

bool ReportTemplateRepository::isRefreshingGenerating() const
{
    return _impl->refreshTimer.isActive();
}

void ReportTemplateRepository::dispose()
{
    if (_impl->disposed) {
        return;
    }
    _impl->disposed = true;
    _impl->events.clear();
    _impl->refreshTimer.cancel();
    // Set before the controllers are closed, so a publication set off by a closing listener adds
    // nothing more.
    _impl->closed = true;
    for (StreamController<Templates> &listener : _impl->listeners) {
        listener.close();
    }
}

} // namespace qv

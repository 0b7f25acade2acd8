#pragma once

#include "packages/cloud_client/api/graphql_api.h"
#include "packages/common/models/dictation_transcript_entity.h"
#include "packages/common/models/model_type.h"
#include "packages/common/models/report_template_entity.h"
#include "packages/common/models/user_settings_entity.h"
#include "runtime/async/clock.h"
#include "runtime/async/stream.h"
#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace qv {

class ModelProvider;

// What the GraphQL services of one app instance share: the cloud client's GraphQL API,
// the clock their resubscriptions wait on (it must outlive every subscription stream),
// and crash reporting for the failures they swallow.
struct GraphQLServiceContext {
    std::shared_ptr<cloud::GraphQLApi> api;
    Clock *clock = nullptr;
    std::weak_ptr<ErrorReporter> errors;
};

// The keys of the records that are read by key.
cloud::ModelKey modelKeyOf(const UserSettingsEntityModelIdentifier &identifier);
cloud::ModelKey modelKeyOf(const ReportTemplateEntityModelIdentifier &identifier);

// The app's one door to the GraphQL API for the records of model T: read by key, create,
// update only the fields that are set, read every page of a list, and follow create,
// update and delete events through subscriptions that resubscribe by themselves. Nothing
// but the subscriptions retries; failures reach the caller unchanged and unreported.
template <typename T>
class EntityGraphQLService {
public:
    // A list that still has a next page after this many pages fails: a back end that
    // keeps sending next-page tokens must not keep the caller reading forever.
    static constexpr int kMaxPages = 1000;
    // Resubscriptions wait 1, 2, 4, ... seconds, never more than this.
    static constexpr int kMaxRetryDelaySeconds = 30;

    EntityGraphQLService(GraphQLServiceContext context, const ModelTypeToken<T> &modelType,
                         QString subscriptionSelectionSet);

    const ModelTypeToken<T> &modelType() const { return *_modelType; }
    // The fields every subscription event carries.
    const QString &subscriptionSelectionSet() const { return _subscriptionSelectionSet; }
    // The schemas list requests are built from (CustomModelQueries::listByIndex).
    const ModelProvider &modelProvider() const;

    // The record with that key, or nothing when the answer has no data.
    // GraphQLResponseException when the answer carries errors (also with data).
    template <typename Identifier>
    QCoro::Task<std::optional<T>> get(const Identifier &identifier) const
    {
        return getByKey(modelKeyOf(identifier));
    }
    QCoro::Task<std::optional<T>> getByKey(cloud::ModelKey key) const;

    // The record as the server stored it; GraphQLResponseException, or
    // ApiOperationException "Response data is null" for an answer without data.
    QCoro::Task<T> create(T model) const;

    // A partial update: only the fields of `model` that are set are sent (never "owner"
    // of a record that has its own id), so the others keep their stored values.
    QCoro::Task<T> update(T model) const;

    // The records of every page, in page order: follows the next-page requests until
    // there is none. A failure on any page fails the whole call.
    QCoro::Task<QList<T>> query(cloud::GraphQLRequest<cloud::PaginatedResult<T>> request) const;

    // Single-listener streams of change events, carrying the subscription selection set
    // only: use an event as the signal to read again. Nothing is sent before the stream
    // is listened to. They never end and never carry errors: a failure is reported and the
    // subscription made again after 1, 2, 4, 8, 16, then every 30 s (1 s again once one
    // was confirmed), until the listener cancels.
    Stream<cloud::GraphQLResponse<T>> subscribeOnCreate() const;
    Stream<cloud::GraphQLResponse<T>> subscribeOnUpdate() const;
    Stream<cloud::GraphQLResponse<T>> subscribeOnDelete() const;

private:
    Stream<cloud::GraphQLResponse<T>> _subscribe(cloud::GraphQLRequest<T> request) const;

    GraphQLServiceContext _context;
    const ModelTypeToken<T> *_modelType;
    QString _subscriptionSelectionSet;
};

extern template class EntityGraphQLService<UserSettingsEntity>;
extern template class EntityGraphQLService<DictationTranscriptEntity>;
extern template class EntityGraphQLService<ReportTemplateEntity>;

// The services the app uses, with the fields their subscriptions select.
EntityGraphQLService<UserSettingsEntity> userSettingsEntityService(GraphQLServiceContext context);             // "owner"
EntityGraphQLService<ReportTemplateEntity> reportTemplateEntityService(GraphQLServiceContext context);         // "id owner"
EntityGraphQLService<DictationTranscriptEntity> dictationTranscriptEntityService(GraphQLServiceContext context); // "id owner transcript createdAt archived"

} // namespace qv

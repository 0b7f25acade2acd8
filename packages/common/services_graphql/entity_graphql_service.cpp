#include "packages/common/services_graphql/entity_graphql_service.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/api/model_request_builders.h"
#include "packages/common/services_graphql/custom_model_queries.h"
#include "packages/common/services_graphql/graphql_response_exception.h"
#include "runtime/core/json.h"

#include <algorithm>
#include <chrono>

namespace qv {

namespace {

const QString kOrigin = QStringLiteral("EntityGraphQLService");

template <typename R>
void throwIfErrors(const cloud::GraphQLResponse<R> &response)
{
    // Errors win over data: an answer with both fails.
    if (response.hasErrors()) {
        throw GraphQLResponseException(response.errors);
    }
}

cloud::ApiOperationException responseDataIsNull()
{
    return cloud::ApiOperationException(QStringLiteral("Response data is null"));
}

template <typename R>
R validated(cloud::GraphQLResponse<R> response)
{
    throwIfErrors(response);
    if (!response.data) {
        throw responseDataIsNull();
    }
    return std::move(*response.data);
}

// The update's variables with only the fields that are set: null entries would clear
// the stored values. A record with its own id never sends its owner.
std::shared_ptr<const Json> partialUpdateVariables(const Json &variables)
{
    Json input = Json::object();
    if (const auto found = variables.find("input"); found != variables.end() && found->is_object()) {
        for (const auto &[key, value] : found->items()) {
            if (!value.is_null()) {
                input[key] = value;
            }
        }
    }
    if (input.contains("id")) {
        input.erase("owner");
    }
    auto reduced = std::make_shared<Json>(variables.is_object() ? variables : Json::object());
    (*reduced)["input"] = std::move(input);
    (*reduced)["condition"] = nullptr;
    return reduced;
}

// The state of one subscription stream. The stream's hooks own it and it adds through a
// weak emitter, so a stream that nobody listens to goes away with its last handle; while
// someone listens it also holds the stream (listeners do not) and lets go when they leave.
template <typename T>
class ResubscribingStream : public std::enable_shared_from_this<ResubscribingStream<T>> {
public:
    ResubscribingStream(cloud::GraphQLRequest<T> request, std::shared_ptr<cloud::GraphQLApi> api, Clock &clock,
                        std::weak_ptr<ErrorReporter> errors)
        : _request(std::move(request)), _api(std::move(api)), _clock(clock), _errors(std::move(errors))
    {
    }

    static Stream<cloud::GraphQLResponse<T>> open(std::shared_ptr<ResubscribingStream> self)
    {
        auto output = StreamController<cloud::GraphQLResponse<T>>::single();
        self->_output = output.emitter();
        output.setOnListen([self] {
            self->_listened = self->_output.stream();
            self->subscribe();
        });
        output.setOnCancel([self] { self->cancel(); });
        return std::move(output).release();
    }

private:
    using Weak = std::weak_ptr<ResubscribingStream>;

    // Also runs for every resubscription.
    void subscribe()
    {
        if (_cancelled) {
            return;
        }
        const Weak weak = this->weak_from_this();
        try {
            std::function<void()> onEstablished = [weak] {
                if (auto self = weak.lock()) {
                    self->_retryDelaySeconds = 1;
                }
            };
            Stream<cloud::GraphQLResponse<T>> events = _api->subscribe(_request, std::move(onEstablished));
            _client = events.listen(
                [weak](const cloud::GraphQLResponse<T> &response) {
                    auto self = weak.lock();
                    if (!self || self->_cancelled) {
                        return;
                    }
                    if (response.hasErrors() && !response.data) {
                        self->failed(std::make_exception_ptr(GraphQLResponseException(response.errors)));
                        return;
                    }
                    self->_output.add(response);
                },
                [weak](std::exception_ptr error) {
                    if (auto self = weak.lock()) {
                        self->failed(error);
                    }
                },
                [weak] {
                    if (auto self = weak.lock()) {
                        self->scheduleRetry();
                    }
                });
        } catch (...) {
            failed(std::current_exception());
        }
    }

    void failed(std::exception_ptr error)
    {
        if (_cancelled) {
            return;
        }
        reportHandledError(_errors, error, kOrigin);
        scheduleRetry();
    }

    // At most one retry waits at a time, so an error and the end arriving together make
    // one resubscription and double the delay once.
    void scheduleRetry()
    {
        if (_cancelled || _retryTimer.isActive()) {
            return;
        }
        const Weak weak = this->weak_from_this();
        _retryTimer = _clock.oneShot(std::chrono::seconds(_retryDelaySeconds), [weak] {
            auto self = weak.lock();
            if (!self || self->_cancelled) {
                return;
            }
            self->_client.cancel();
            self->subscribe();
        });
        _retryDelaySeconds = std::min(_retryDelaySeconds * 2, EntityGraphQLService<T>::kMaxRetryDelaySeconds);
    }

    void cancel()
    {
        _cancelled = true;
        _retryTimer.cancel();
        _client.cancel();
        _listened.reset();
    }

    cloud::GraphQLRequest<T> _request;
    std::shared_ptr<cloud::GraphQLApi> _api;
    Clock &_clock;
    std::weak_ptr<ErrorReporter> _errors;
    StreamEmitter<cloud::GraphQLResponse<T>> _output;
    std::optional<Stream<cloud::GraphQLResponse<T>>> _listened;
    StreamSubscription _client;
    Timer _retryTimer;
    int _retryDelaySeconds = 1;
    bool _cancelled = false;
};

} // namespace

cloud::ModelKey modelKeyOf(const UserSettingsEntityModelIdentifier &identifier)
{
    return {{QStringLiteral("owner"), identifier.owner()}};
}

cloud::ModelKey modelKeyOf(const ReportTemplateEntityModelIdentifier &identifier)
{
    return {{QStringLiteral("id"), identifier.id()}};
}

template <typename T>
EntityGraphQLService<T>::EntityGraphQLService(GraphQLServiceContext context, const ModelTypeToken<T> &modelType,
                                              QString subscriptionSelectionSet)
    : _context(std::move(context)), _modelType(&modelType), _subscriptionSelectionSet(std::move(subscriptionSelectionSet))
{
}

template <typename T>
const ModelProvider &EntityGraphQLService<T>::modelProvider() const
{
    return _context.api->modelProvider();
}

// The coroutines below copy what they need from the service before their first wait:
// the service is a value that may be gone when the answer comes.

template <typename T>
QCoro::Task<std::optional<T>> EntityGraphQLService<T>::getByKey(cloud::ModelKey key) const
{
    const std::shared_ptr<cloud::GraphQLApi> api = _context.api;
    cloud::GraphQLRequest<T> request = cloud::ModelQueries::get(api->modelProvider(), *_modelType, key);
    QCoro::Task<cloud::GraphQLResponse<T>> sending = api->query(std::move(request));
    cloud::GraphQLResponse<T> response = co_await std::move(sending);
    throwIfErrors(response);
    std::optional<T> record = std::move(response.data);
    co_return record;
}

template <typename T>
QCoro::Task<T> EntityGraphQLService<T>::create(T model) const
{
    const std::shared_ptr<cloud::GraphQLApi> api = _context.api;
    cloud::GraphQLRequest<T> request = cloud::ModelMutations::create(api->modelProvider(), model);
    QCoro::Task<cloud::GraphQLResponse<T>> sending = api->mutate(std::move(request));
    cloud::GraphQLResponse<T> response = co_await std::move(sending);
    T created = validated(std::move(response));
    co_return created;
}

template <typename T>
QCoro::Task<T> EntityGraphQLService<T>::update(T model) const
{
    const std::shared_ptr<cloud::GraphQLApi> api = _context.api;
    const cloud::GraphQLRequest<T> built = cloud::ModelMutations::update(api->modelProvider(), model);
    cloud::GraphQLRequest<T> request = built.copyWithVariables(partialUpdateVariables(built.variables()));
    QCoro::Task<cloud::GraphQLResponse<T>> sending = api->mutate(std::move(request));
    cloud::GraphQLResponse<T> response = co_await std::move(sending);
    T updated = validated(std::move(response));
    co_return updated;
}

template <typename T>
QCoro::Task<QList<T>> EntityGraphQLService<T>::query(cloud::GraphQLRequest<cloud::PaginatedResult<T>> request) const
{
    const std::shared_ptr<cloud::GraphQLApi> api = _context.api;
    const std::weak_ptr<ErrorReporter> errors = _context.errors;
    const QString queryName = request.decodePath();

    QList<T> records;
    std::optional<cloud::GraphQLRequest<cloud::PaginatedResult<T>>> next(std::move(request));
    int pages = 0;
    while (next) {
        if (pages == kMaxPages) {
            const auto bound = std::make_exception_ptr(cloud::ApiOperationException(
                QStringLiteral("The list query %1 still had more pages after %2 pages.").arg(queryName).arg(kMaxPages),
                QStringLiteral("The back end keeps sending next-page tokens; try again later.")));
            reportHandledError(errors, bound, kOrigin);
            std::rethrow_exception(bound);
        }
        ++pages;
        QCoro::Task<cloud::GraphQLResponse<cloud::PaginatedResult<T>>> sending = api->query(*next);
        cloud::GraphQLResponse<cloud::PaginatedResult<T>> response = co_await std::move(sending);
        throwIfErrors(response);
        if (!response.data) {
            throw responseDataIsNull();
        }
        for (const std::optional<T> &item : response.data->items()) {
            if (item) {
                records.append(*item);
            }
        }
        next.reset();
        if (response.data->hasNextResult()) {
            next.emplace(response.data->requestForNextResult());
        }
    }
    co_return records;
}

template <typename T>
Stream<cloud::GraphQLResponse<T>> EntityGraphQLService<T>::subscribeOnCreate() const
{
    return _subscribe(CustomModelSubscriptions::onCreate(modelProvider(), *_modelType, _subscriptionSelectionSet));
}

template <typename T>
Stream<cloud::GraphQLResponse<T>> EntityGraphQLService<T>::subscribeOnUpdate() const
{
    return _subscribe(CustomModelSubscriptions::onUpdate(modelProvider(), *_modelType, _subscriptionSelectionSet));
}

template <typename T>
Stream<cloud::GraphQLResponse<T>> EntityGraphQLService<T>::subscribeOnDelete() const
{
    return _subscribe(CustomModelSubscriptions::onDelete(modelProvider(), *_modelType, _subscriptionSelectionSet));
}

template <typename T>
Stream<cloud::GraphQLResponse<T>> EntityGraphQLService<T>::_subscribe(cloud::GraphQLRequest<T> request) const
{
    if (!_context.clock) {
        throw cloud::ApiOperationException(QStringLiteral("The GraphQL service has no clock to wait on."));
    }
    return ResubscribingStream<T>::open(std::make_shared<ResubscribingStream<T>>(std::move(request), _context.api,
                                                                                 *_context.clock, _context.errors));
}

template class EntityGraphQLService<UserSettingsEntity>;
template class EntityGraphQLService<DictationTranscriptEntity>;
template class EntityGraphQLService<ReportTemplateEntity>;

EntityGraphQLService<UserSettingsEntity> userSettingsEntityService(GraphQLServiceContext context)
{
    return {std::move(context), UserSettingsEntityModelType, QStringLiteral("owner")};
}

EntityGraphQLService<ReportTemplateEntity> reportTemplateEntityService(GraphQLServiceContext context)
{
    return {std::move(context), ReportTemplateEntityModelType, QStringLiteral("id owner")};
}

EntityGraphQLService<DictationTranscriptEntity> dictationTranscriptEntityService(GraphQLServiceContext context)
{
    return {std::move(context), DictationTranscriptEntityModelType,
            QStringLiteral("id owner transcript createdAt archived")};
}

} // namespace qv

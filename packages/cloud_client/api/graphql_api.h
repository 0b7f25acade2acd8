#pragma once

#include "packages/cloud_client/api/graphql_request.h"
#include "runtime/async/stream.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qv {
class ModelProvider;
}

namespace qv::cloud {

// An answer before decoding: the value at the request's decode path (nullptr when the
// answer has no data or that value is null) and the server's errors.
struct RawGraphQLResponse {
    std::shared_ptr<const Json> data;
    std::vector<GraphQLResponseError> errors;
};

// Takes a GraphQL answer ({"data": ..., "errors": [...]}) apart; the data is the value at
// `decodePath` of the answer's data. An error without a message keeps an empty one.
RawGraphQLResponse readGraphQLAnswer(const Json &answer, const QString &decodePath);

// Decodes an answer for `request`. The decoder's failure is passed on, unless the answer
// carries errors: those explain the broken data, and the data is left out.
template <typename T>
GraphQLResponse<T> decodeGraphQLResponse(const GraphQLRequest<T> &request, const RawGraphQLResponse &raw)
{
    GraphQLResponse<T> response;
    response.errors = raw.errors;
    if (raw.data) {
        if (raw.errors.empty()) {
            response.data = request.decode(*raw.data);
        } else {
            try {
                response.data = request.decode(*raw.data);
            } catch (const std::exception &) {
            }
        }
    }
    return response;
}

// The GraphQL part of the cloud client: queries and mutations, and subscriptions that
// report when the server has confirmed them. The typed calls decode through the request.
class GraphQLApi {
public:
    virtual ~GraphQLApi() = default;

    // The record types requests are built from; ApiOperationException before the
    // cloud client is configured.
    virtual const ModelProvider &modelProvider() const = 0;

    // Sends one query or mutation.
    virtual QCoro::Task<RawGraphQLResponse> send(GraphQLRequestType type, GraphQLRequestBase request) = 0;

    // A single-listener stream of the subscription's events; nothing is sent until it is
    // listened to, and cancelling the listener stops the subscription. `onEstablished`
    // runs when the server has confirmed it. A failed or lost subscription delivers an
    // error and ends; a subscription the server refuses delivers its errors and ends.
    virtual Stream<RawGraphQLResponse> subscribeRaw(GraphQLRequestBase request, std::function<void()> onEstablished) = 0;

    template <typename T>
    QCoro::Task<GraphQLResponse<T>> query(GraphQLRequest<T> request)
    {
        return sendTyped(this, GraphQLRequestType::query, std::move(request));
    }

    template <typename T>
    QCoro::Task<GraphQLResponse<T>> mutate(GraphQLRequest<T> request)
    {
        return sendTyped(this, GraphQLRequestType::mutation, std::move(request));
    }

    // Events that cannot be decoded arrive as error events.
    template <typename T>
    Stream<GraphQLResponse<T>> subscribe(GraphQLRequest<T> request, std::function<void()> onEstablished)
    {
        Stream<RawGraphQLResponse> raw = subscribeRaw(request, std::move(onEstablished));
        struct Relay {
            StreamController<GraphQLResponse<T>> out = StreamController<GraphQLResponse<T>>::single(Delivery::Sync);
            StreamSubscription in;
        };
        // Until it is listened to, the relay lives in its own listen hook; the hooks let
        // go of it once the listener leaves.
        auto relay = std::make_shared<Relay>();
        relay->out.setOnListen([relay, raw, request] {
            relay->in = raw.listen(
                [relay, request](const RawGraphQLResponse &response) {
                    if (relay->out.isClosed()) {
                        return;
                    }
                    try {
                        relay->out.add(decodeGraphQLResponse(request, response));
                    } catch (...) {
                        relay->out.addError(std::current_exception());
                    }
                },
                [relay](std::exception_ptr error) {
                    if (!relay->out.isClosed()) {
                        relay->out.addError(error);
                    }
                },
                [relay] { relay->out.close(); });
        });
        relay->out.setOnCancel([relay] {
            relay->in.cancel();
            relay->out.setOnListen(nullptr);
            relay->out.setOnCancel(nullptr);
        });
        return relay->out.stream();
    }

private:
    // Static, holding the request by value: the caller may drop the API while it waits.
    template <typename T>
    static QCoro::Task<GraphQLResponse<T>> sendTyped(GraphQLApi *api, GraphQLRequestType type, GraphQLRequest<T> request)
    {
        QCoro::Task<RawGraphQLResponse> sending = api->send(type, request);
        const RawGraphQLResponse raw = co_await std::move(sending);
        GraphQLResponse<T> response = decodeGraphQLResponse(request, raw);
        co_return response;
    }
};

} // namespace qv::cloud

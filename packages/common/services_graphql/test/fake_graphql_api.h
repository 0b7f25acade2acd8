#pragma once

// A GraphQL API the test scripts: answers queries and mutations with what the test
// sets, and hands out subscriptions whose events, errors and end the test sends.
#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/api/graphql_api.h"
#include "packages/common/models/catalogue/model_provider.h"
#include "runtime/core/json.h"

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace qv::test {

inline cloud::RawGraphQLResponse answerWithData(Json value)
{
    return cloud::RawGraphQLResponse{std::make_shared<const Json>(std::move(value)), {}};
}

inline cloud::RawGraphQLResponse answerWithErrors(std::vector<QString> messages, std::optional<Json> data = std::nullopt)
{
    cloud::RawGraphQLResponse response;
    for (QString &message : messages) {
        response.errors.push_back({std::move(message), std::nullopt});
    }
    if (data) {
        response.data = std::make_shared<const Json>(std::move(*data));
    }
    return response;
}

class FakeGraphQLApi final : public cloud::GraphQLApi {
public:
    struct Sent {
        cloud::GraphQLRequestType type;
        cloud::GraphQLRequestBase request;
    };

    struct Subscription {
        cloud::GraphQLRequestBase request;
        std::function<void()> onEstablished;
        StreamController<cloud::RawGraphQLResponse> events =
            StreamController<cloud::RawGraphQLResponse>::single(Delivery::Sync);
        bool listened = false;
        bool cancelled = false;

        void established() const { onEstablished(); }
        void fail(const QString &message = QStringLiteral("Connection lost."))
        {
            events.addError(std::make_exception_ptr(cloud::NetworkException(message)));
        }
        void end() { events.close(); }
        void deliver(cloud::RawGraphQLResponse response) { events.add(std::move(response)); }
    };

    const ModelProvider &modelProvider() const override { return provider; }

    QCoro::Task<cloud::RawGraphQLResponse> send(cloud::GraphQLRequestType type, cloud::GraphQLRequestBase request) override
    {
        sent.push_back(Sent{type, request});
        cloud::RawGraphQLResponse response;
        if (!answers.empty()) {
            auto next = std::move(answers.front());
            answers.pop_front();
            response = next(request);
        } else if (answer) {
            response = answer(request);
        } else {
            throw cloud::NetworkException(QStringLiteral("No answer scripted."));
        }
        co_return response;
    }

    Stream<cloud::RawGraphQLResponse> subscribeRaw(cloud::GraphQLRequestBase request,
                                                   std::function<void()> onEstablished) override
    {
        if (refuseSubscribing > 0) {
            --refuseSubscribing;
            ++refusedSubscriptions;
            throw cloud::ApiOperationException(QStringLiteral("The cloud client is not configured."));
        }
        auto subscription = std::make_shared<Subscription>(Subscription{std::move(request), std::move(onEstablished)});
        std::weak_ptr<Subscription> weak = subscription;
        subscription->events.setOnListen([weak] {
            if (auto s = weak.lock()) {
                s->listened = true;
            }
        });
        subscription->events.setOnCancel([weak] {
            if (auto s = weak.lock()) {
                s->cancelled = true;
            }
        });
        subscriptions.push_back(subscription);
        return subscription->events.stream();
    }

    ModelProvider provider;
    std::vector<Sent> sent;
    // Answers in turn; then `answer` for every further call.
    std::deque<std::function<cloud::RawGraphQLResponse(const cloud::GraphQLRequestBase &)>> answers;
    std::function<cloud::RawGraphQLResponse(const cloud::GraphQLRequestBase &)> answer;
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    int refuseSubscribing = 0;
    int refusedSubscriptions = 0;
};

} // namespace qv::test

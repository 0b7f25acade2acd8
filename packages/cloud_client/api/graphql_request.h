#pragma once

// Requests to the GraphQL API and what comes back. Only references to JSON values
// pass through here, so the heavy JSON header stays in the sources.
#include <nlohmann/json_fwd.hpp>

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qv::cloud {

using Json = nlohmann::ordered_json;

enum class GraphQLRequestType { query, mutation, subscription };

// The key of one record, field by field in key order, as a get-by-key request names it:
// {{"owner", subject}} for the settings record, {{"id", id}} for records with their own id.
struct ModelKeyField {
    QString name;
    QString value;

    friend bool operator==(const ModelKeyField &, const ModelKeyField &) = default;
};
using ModelKey = std::vector<ModelKeyField>;

// What every request has, whatever it decodes to: its own random id (also for copies),
// the document, the variables sent beside it, and the name of the field of the
// answer's data that holds the result.
class GraphQLRequestBase {
public:
    GraphQLRequestBase(QString document, std::shared_ptr<const Json> variables, QString decodePath);

    const QString &id() const { return _id; }
    const QString &document() const { return _document; }
    const Json &variables() const;
    const std::shared_ptr<const Json> &sharedVariables() const { return _variables; }
    const QString &decodePath() const { return _decodePath; }

protected:
    // The same document and decode path with other variables, under a new id.
    GraphQLRequestBase withVariables(std::shared_ptr<const Json> variables) const;

private:
    QString _id;
    QString _document;
    std::shared_ptr<const Json> _variables;
    QString _decodePath;
};

// A request whose result decodes to T.
template <typename T>
class GraphQLRequest : public GraphQLRequestBase {
public:
    // Builds T from the value at the decode path; may throw when the value does not fit.
    using Decoder = std::function<T(const Json &value, const GraphQLRequest<T> &request)>;

    GraphQLRequest(GraphQLRequestBase base, Decoder decoder) : GraphQLRequestBase(std::move(base)), _decoder(std::move(decoder))
    {
    }

    T decode(const Json &value) const { return _decoder(value, *this); }

    // A copy for other variables: same document, decode path and decoder, new id.
    GraphQLRequest copyWithVariables(std::shared_ptr<const Json> variables) const
    {
        return GraphQLRequest(withVariables(std::move(variables)), _decoder);
    }

private:
    Decoder _decoder;
};

// One error of a GraphQL answer.
struct GraphQLResponseError {
    QString message;
    std::optional<QString> errorType;

    friend bool operator==(const GraphQLResponseError &, const GraphQLResponseError &) = default;
};

// A decoded answer: the data (absent when the answer has none) and the server's errors.
template <typename T>
struct GraphQLResponse {
    std::optional<T> data;
    std::vector<GraphQLResponseError> errors;

    bool hasErrors() const { return !errors.empty(); }
};

// One page of a list query: its items (an entry is empty where an item could not be
// read) and, exactly when the server sent a next-page token, the request for the next page.
template <typename T>
class PaginatedResult {
public:
    using NextRequest = GraphQLRequest<PaginatedResult<T>>;

    PaginatedResult(std::vector<std::optional<T>> items, std::optional<QString> nextToken,
                    std::shared_ptr<const NextRequest> next)
        : _items(std::move(items)), _nextToken(std::move(nextToken)), _next(std::move(next))
    {
    }

    const std::vector<std::optional<T>> &items() const { return _items; }
    const std::optional<QString> &nextToken() const { return _nextToken; }
    bool hasNextResult() const { return _next != nullptr; }
    // Only when hasNextResult().
    const NextRequest &requestForNextResult() const { return *_next; }

private:
    std::vector<std::optional<T>> _items;
    std::optional<QString> _nextToken;
    std::shared_ptr<const NextRequest> _next;
};

namespace detail {

// A list answer taken apart: the item values (null where the list holds null) and the token.
struct RawPage {
    std::vector<const Json *> items;
    std::optional<QString> nextToken;
};

// ApiOperationException when `value` is not a page ({"items": [...], "nextToken": ...}).
RawPage readRawPage(const Json &value);

// `variables` with "nextToken" set to `token`.
std::shared_ptr<const Json> variablesWithNextToken(const Json &variables, const QString &token);

} // namespace detail

// The decoder of list requests over model M: reads each item with M's JSON reader and
// attaches the request for the next page when the answer carries a token.
template <typename M>
PaginatedResult<M> decodePaginatedResult(const Json &value, const GraphQLRequest<PaginatedResult<M>> &request)
{
    const detail::RawPage page = detail::readRawPage(value);
    std::vector<std::optional<M>> items;
    items.reserve(page.items.size());
    for (const Json *item : page.items) {
        if (!item) {
            items.emplace_back();
            continue;
        }
        try {
            items.emplace_back(M::fromJson(*item));
        } catch (const std::exception &) {
            // One damaged record leaves a gap; the rest of the page still counts.
            items.emplace_back();
        }
    }
    std::shared_ptr<const GraphQLRequest<PaginatedResult<M>>> next;
    if (page.nextToken) {
        next = std::make_shared<const GraphQLRequest<PaginatedResult<M>>>(
            request.copyWithVariables(detail::variablesWithNextToken(request.variables(), *page.nextToken)));
    }
    return PaginatedResult<M>(std::move(items), page.nextToken, std::move(next));
}

} // namespace qv::cloud

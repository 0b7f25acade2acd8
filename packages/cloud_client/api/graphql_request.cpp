#include "packages/cloud_client/api/graphql_request.h"

#include "packages/cloud_client/api/api_exception.h"
#include "runtime/core/json.h"

#include <QUuid>

namespace qv::cloud {

namespace {

QString newRequestId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

GraphQLRequestBase::GraphQLRequestBase(QString document, std::shared_ptr<const Json> variables, QString decodePath)
    : _id(newRequestId())
    , _document(std::move(document))
    , _variables(variables ? std::move(variables) : std::make_shared<const Json>(Json::object()))
    , _decodePath(std::move(decodePath))
{
}

const Json &GraphQLRequestBase::variables() const
{
    return *_variables;
}

GraphQLRequestBase GraphQLRequestBase::withVariables(std::shared_ptr<const Json> variables) const
{
    return GraphQLRequestBase(_document, std::move(variables), _decodePath);
}

namespace detail {

RawPage readRawPage(const Json &value)
{
    const auto items = value.is_object() ? value.find("items") : value.end();
    if (!value.is_object() || items == value.end() || !items->is_array()) {
        throw ApiOperationException(QStringLiteral("The list answer has no items."));
    }
    RawPage page;
    page.items.reserve(items->size());
    for (const Json &item : *items) {
        page.items.push_back(item.is_null() ? nullptr : &item);
    }
    const auto token = value.find("nextToken");
    if (token != value.end() && !token->is_null()) {
        if (!token->is_string()) {
            throw ApiOperationException(QStringLiteral("The list answer's next-page token is not a text."));
        }
        page.nextToken = fromStd(token->get<std::string>());
    }
    return page;
}

std::shared_ptr<const Json> variablesWithNextToken(const Json &variables, const QString &token)
{
    auto copy = std::make_shared<Json>(variables.is_object() ? variables : Json::object());
    (*copy)["nextToken"] = toStd(token);
    return copy;
}

} // namespace detail

} // namespace qv::cloud

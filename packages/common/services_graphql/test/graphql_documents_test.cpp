#include "packages/common/services_graphql/custom_model_queries.h"
#include "packages/common/services_graphql/graphql_request_factory.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/common/models/catalogue/model_provider.h"
#include "packages/common/models/dictation_transcript_entity.h"
#include "packages/common/models/report_template_entity.h"
#include "packages/common/models/user_settings_entity.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

const QString kTemplateFields = QStringLiteral(
    "id owner status structure_code display_name description type assistant_response_preferences { "
    "section_template_code writing_preferences } template_versions { id created_at created_by { id type } "
    "structure_code display_name description type assistant_response_preferences { section_template_code "
    "writing_preferences } } is_system_template source_file_s3 error_stack_trace archived createdAt updatedAt owner");

class GraphQLDocumentsTest : public ::testing::Test {
protected:
    // The failure a request build throws, with its recovery suggestion after " | ".
    template <typename Build>
    static QString failureOf(Build build)
    {
        try {
            build();
        } catch (const cloud::ApiOperationException &error) {
            return error.message() + (error.recoverySuggestion() ? QStringLiteral(" | ") + *error.recoverySuggestion() : QString());
        }
        return QStringLiteral("no failure");
    }

    ModelProvider provider;
};

TEST_F(GraphQLDocumentsTest, TheHistoryListQuery)
{
    const auto request = CustomModelQueries::listByIndex(provider, DictationTranscriptEntityModelType,
                                                         QStringLiteral("dictationsByOwner"),
                                                         QStringLiteral("byOwnerCreatedAt"), 25, QStringLiteral("sub-1"),
                                                         {.sortDirection = QStringLiteral("DESC")});
    // Word for word: "owner" is selected twice, once as a field and once for the owner rule.
    EXPECT_EQ(request.document(),
              QStringLiteral(
                  "query dictationsByOwner($filter: ModelDictationTranscriptEntityFilterInput, $limit: Int, $nextToken: "
                  "String, $queryField: String!, $sortDirection: ModelSortDirection) { dictationsByOwner(filter: $filter, "
                  "limit: $limit, nextToken: $nextToken, owner: $queryField, sortDirection: $sortDirection) { items { id "
                  "owner createdAt transcript expiresAt archived updatedAt owner } nextToken } }"));
    EXPECT_EQ(request.variables().dump(),
              R"({"filter":null,"limit":25,"nextToken":null,"queryField":"sub-1","sortDirection":"DESC"})");
    EXPECT_EQ(request.decodePath(), QStringLiteral("dictationsByOwner"));
}

TEST_F(GraphQLDocumentsTest, TheTemplateListQueryHasAFilterAndNoSortDirection)
{
    const auto request = CustomModelQueries::listByIndex(
        provider, ReportTemplateEntityModelType, QStringLiteral("reportTemplateEntitiesByOwner"),
        QStringLiteral("reportTemplateEntitiesByOwner"), 500, QStringLiteral("sub-1"),
        {.where = QueryField(ReportTemplateEntity::ARCHIVED).ne(true)});
    EXPECT_EQ(request.document(),
              QStringLiteral("query reportTemplateEntitiesByOwner($filter: ModelReportTemplateEntityFilterInput, $limit: "
                             "Int, $nextToken: String, $queryField: String!) { reportTemplateEntitiesByOwner(filter: "
                             "$filter, limit: $limit, nextToken: $nextToken, owner: $queryField) { items { ")
                  + kTemplateFields + QStringLiteral(" } nextToken } }"));
    // Without a sort direction the variable is still there, as null.
    EXPECT_EQ(request.variables().dump(),
              R"({"filter":{"archived":{"ne":true}},"limit":500,"nextToken":null,"queryField":"sub-1","sortDirection":null})");
}

TEST_F(GraphQLDocumentsTest, AnIndexTheSchemaLacksFailsBeforeAnythingIsSent)
{
    EXPECT_EQ(failureOf([&] {
                  CustomModelQueries::listByIndex(provider, DictationTranscriptEntityModelType,
                                                  QStringLiteral("dictationsByOwner"), QStringLiteral("byOwner"), 25,
                                                  QStringLiteral("sub-1"));
              }),
              QStringLiteral("Given secondary index name not found in schema | please provide a valid index name"));
    // The settings record is keyed by its owner and has no secondary index at all.
    EXPECT_EQ(failureOf([&] {
                  CustomModelQueries::listByIndex(provider, UserSettingsEntityModelType, QStringLiteral("q"),
                                                  QStringLiteral("owner"), 1, QStringLiteral("sub-1"));
              }),
              QStringLiteral("Given secondary index name not found in schema | please provide a valid index name"));
}

TEST_F(GraphQLDocumentsTest, SubscriptionsSelectExactlyTheCallersFields)
{
    struct Case {
        cloud::GraphQLRequestBase request;
        const char *document;
    };
    const QString settings = QStringLiteral("owner");
    const QString templates = QStringLiteral("id owner");
    const QString transcripts = QStringLiteral("id owner transcript createdAt archived");
    const Case cases[] = {
        {CustomModelSubscriptions::onCreate(provider, UserSettingsEntityModelType, settings),
         "subscription onCreateUserSettingsEntity { onCreateUserSettingsEntity { owner } }"},
        {CustomModelSubscriptions::onUpdate(provider, UserSettingsEntityModelType, settings),
         "subscription onUpdateUserSettingsEntity { onUpdateUserSettingsEntity { owner } }"},
        {CustomModelSubscriptions::onDelete(provider, UserSettingsEntityModelType, settings),
         "subscription onDeleteUserSettingsEntity { onDeleteUserSettingsEntity { owner } }"},
        {CustomModelSubscriptions::onCreate(provider, ReportTemplateEntityModelType, templates),
         "subscription onCreateReportTemplateEntity { onCreateReportTemplateEntity { id owner } }"},
        {CustomModelSubscriptions::onUpdate(provider, ReportTemplateEntityModelType, templates),
         "subscription onUpdateReportTemplateEntity { onUpdateReportTemplateEntity { id owner } }"},
        {CustomModelSubscriptions::onDelete(provider, ReportTemplateEntityModelType, templates),
         "subscription onDeleteReportTemplateEntity { onDeleteReportTemplateEntity { id owner } }"},
        {CustomModelSubscriptions::onCreate(provider, DictationTranscriptEntityModelType, transcripts),
         "subscription onCreateDictationTranscriptEntity { onCreateDictationTranscriptEntity { id owner transcript "
         "createdAt archived } }"},
        {CustomModelSubscriptions::onUpdate(provider, DictationTranscriptEntityModelType, transcripts),
         "subscription onUpdateDictationTranscriptEntity { onUpdateDictationTranscriptEntity { id owner transcript "
         "createdAt archived } }"},
        {CustomModelSubscriptions::onDelete(provider, DictationTranscriptEntityModelType, transcripts),
         "subscription onDeleteDictationTranscriptEntity { onDeleteDictationTranscriptEntity { id owner transcript "
         "createdAt archived } }"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(c.request.document(), QString::fromLatin1(c.document));
        EXPECT_EQ(c.request.variables(), Json::object()) << "no variables, so no declarations and no arguments";
        EXPECT_EQ(c.request.decodePath(), c.request.document().section(QLatin1Char(' '), 1, 1));
    }
}

TEST_F(GraphQLDocumentsTest, FiltersTranslateOneFieldComparison)
{
    struct Case {
        QueryPredicate predicate;
        const char *filter;
    };
    const QueryField field(QStringLiteral("transcript"));
    const Case cases[] = {
        {field.eq(QStringLiteral("a")), R"({"transcript":{"eq":"a"}})"},
        {field.ne(QStringLiteral("a")), R"({"transcript":{"ne":"a"}})"},
        {field.le(qint64(3)), R"({"transcript":{"le":3}})"},
        {field.lt(2.5), R"({"transcript":{"lt":2.5}})"},
        {field.gt(qint64(1)), R"({"transcript":{"gt":1}})"},
        {field.ge(qint64(0)), R"({"transcript":{"ge":0}})"},
        {field.between(qint64(1), qint64(9)), R"({"transcript":{"between":[1,9]}})"},
        {field.contains(QStringLiteral("x")), R"({"transcript":{"contains":"x"}})"},
        {field.beginsWith(QStringLiteral("Dr")), R"({"transcript":{"beginsWith":"Dr"}})"},
        {field.attributeExists(false), R"({"transcript":{"attributeExists":false}})"},
        {QueryField(ReportTemplateEntity::ARCHIVED).ne(true), R"({"archived":{"ne":true}})"},
        // The model's own id may be named through the model.
        {QueryField(QStringLiteral("reportTemplateEntity.id")).eq(QStringLiteral("t-1")), R"({"id":{"eq":"t-1"}})"},
        {QueryField(QStringLiteral("other.id")).eq(QStringLiteral("t-1")), R"({"other.id":{"eq":"t-1"}})"},
    };
    const QString model = QStringLiteral("ReportTemplateEntity");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(GraphQLRequestFactory::queryPredicateToGraphQLFilter(c.predicate, model).dump(), c.filter);
    }
    EXPECT_TRUE(GraphQLRequestFactory::queryPredicateToGraphQLFilter(std::nullopt, model).is_null());

    EXPECT_EQ(failureOf([&] { GraphQLRequestFactory::queryPredicateToGraphQLFilter(field.notContains(QStringLiteral("x")), model); }),
              QStringLiteral("notContains does not have a defined GraphQL filter string."));
    const auto group = QueryPredicate::group(QueryPredicateGroupType::and_, {field.eq(QStringLiteral("a")), field.ne(QStringLiteral("b"))});
    EXPECT_EQ(failureOf([&] { GraphQLRequestFactory::queryPredicateToGraphQLFilter(group, model); }),
              QStringLiteral("Unable to translate the QueryPredicate and(transcript equal a, transcript notEqual b) to a "
                             "GraphQL filter."));
}

TEST_F(GraphQLDocumentsTest, TheFactoryBuildsOnlyTheOperationsItKnows)
{
    const Json none = Json::object();
    const auto get = GraphQLRequestFactory::buildRequest(provider, QStringLiteral("ReportTemplateEntity"),
                                                         cloud::GraphQLRequestType::query, GraphQLRequestOperation::get, none);
    EXPECT_EQ(get.document(), QStringLiteral("query getReportTemplateEntity($id: ID!) { getReportTemplateEntity(id: $id) { ")
                                  + kTemplateFields + QStringLiteral(" } }"));

    const auto list = GraphQLRequestFactory::buildRequest(provider, QStringLiteral("ReportTemplateEntity"),
                                                          cloud::GraphQLRequestType::query, GraphQLRequestOperation::list, none);
    EXPECT_EQ(list.document(),
              QStringLiteral("query listReportTemplateEntities($filter: ModelReportTemplateEntityFilterInput, $limit: Int, "
                             "$nextToken: String) { listReportTemplateEntities(filter: $filter, limit: $limit, nextToken: "
                             "$nextToken) { items { ")
                  + kTemplateFields + QStringLiteral(" } nextToken } }"));

    const auto filtered = GraphQLRequestFactory::buildRequest(
        provider, QStringLiteral("ReportTemplateEntity"), cloud::GraphQLRequestType::subscription,
        GraphQLRequestOperation::onCreate, Json{{"filter", Json::object()}}, QStringLiteral("id"));
    EXPECT_EQ(filtered.document(),
              QStringLiteral("subscription onCreateReportTemplateEntity($filter: ModelSubscriptionReportTemplateEntityFilterInput) "
                             "{ onCreateReportTemplateEntity(filter: $filter) { id } }"));

    for (const auto operation : {GraphQLRequestOperation::create, GraphQLRequestOperation::update,
                                 GraphQLRequestOperation::delete_, GraphQLRequestOperation::listWithIndex}) {
        EXPECT_EQ(failureOf([&] {
                      GraphQLRequestFactory::buildRequest(provider, QStringLiteral("ReportTemplateEntity"),
                                                          cloud::GraphQLRequestType::mutation, operation, none);
                  }),
                  QStringLiteral("GraphQL Request Operation is currently unsupported | please use a supported GraphQL operation"));
    }
}

TEST_F(GraphQLDocumentsTest, ANextPageTokenMakesTheNextPagesRequest)
{
    const auto first = CustomModelQueries::listByIndex(provider, DictationTranscriptEntityModelType,
                                                       QStringLiteral("dictationsByOwner"),
                                                       QStringLiteral("byOwnerCreatedAt"), 25, QStringLiteral("sub-1"),
                                                       {.sortDirection = QStringLiteral("DESC")});
    const Json page{{"items", Json::array({nullptr, {{"id", "d-1"}, {"owner", "sub-1"}}, {{"no", "id"}}})}, {"nextToken", "tok-2"}};
    const cloud::PaginatedResult<DictationTranscriptEntity> result = first.decode(page);
    ASSERT_EQ(result.items().size(), 3u);
    EXPECT_FALSE(result.items()[0]) << "a null item leaves a gap";
    ASSERT_TRUE(result.items()[1]);
    EXPECT_EQ(result.items()[1]->id(), QStringLiteral("d-1"));
    EXPECT_FALSE(result.items()[2]) << "so does an item that cannot be read";
    ASSERT_TRUE(result.hasNextResult());
    const auto &next = result.requestForNextResult();
    EXPECT_EQ(next.document(), first.document());
    EXPECT_EQ(next.decodePath(), first.decodePath());
    EXPECT_NE(next.id(), first.id());
    EXPECT_EQ(next.variables().dump(),
              R"({"filter":null,"limit":25,"nextToken":"tok-2","queryField":"sub-1","sortDirection":"DESC"})");

    const auto last = next.decode(Json{{"items", Json::array()}, {"nextToken", nullptr}});
    EXPECT_FALSE(last.hasNextResult());
    EXPECT_THROW(next.decode(Json{{"nextToken", "x"}}), cloud::ApiOperationException);
}

} // namespace
} // namespace qv

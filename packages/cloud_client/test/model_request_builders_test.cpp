#include "packages/cloud_client/api/model_request_builders.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/common/models/catalogue/model_provider.h"
#include "packages/common/models/dictation_transcript_entity.h"
#include "packages/common/models/report_template_entity.h"
#include "packages/common/models/user_settings_entity.h"

#include <gtest/gtest.h>

namespace qv::cloud {
namespace {

// The selection sets of the three records the app uses, as the server must see them.
const QString kSettingsFields = QStringLiteral(
    "owner output_language default_report_template_id soap_templates { report_template_code is_selected } "
    "assistant_response_preferences { section_template_code writing_preferences } useful_user_insights name "
    "speciality additional_certifications organization has_opted_out_of_onboarding user_vocabulary { key term } "
    "text_snippets { id trigger text } desktop_onboarding_completed push_to_talk_shortcuts { macos windows "
    "web_macos web_windows } desktop_dictation_sounds_enabled desktop_pill_location desktop_microphone_ids "
    "soap_section_settings { section_template_code writing_style detail_level } createdAt updatedAt owner");
const QString kTemplateFields = QStringLiteral(
    "id owner status structure_code display_name description type assistant_response_preferences { "
    "section_template_code writing_preferences } template_versions { id created_at created_by { id type } "
    "structure_code display_name description type assistant_response_preferences { section_template_code "
    "writing_preferences } } is_system_template source_file_s3 error_stack_trace archived createdAt updatedAt owner");
const QString kTranscriptFields =
    QStringLiteral("id owner createdAt transcript expiresAt archived updatedAt owner");

class ModelRequestBuildersTest : public ::testing::Test {
protected:
    ModelProvider provider;
};

TEST_F(ModelRequestBuildersTest, GetByKeyWritesThePrimaryKeyInlineOrDeclaresTheId)
{
    const auto settings =
        ModelQueries::get(provider, UserSettingsEntityModelType, {{QStringLiteral("owner"), QStringLiteral("auth0|abc")}});
    EXPECT_EQ(settings.document(), QStringLiteral("query getUserSettingsEntity { getUserSettingsEntity(owner: \"auth0|abc\") { ")
                                       + kSettingsFields + QStringLiteral(" } }"));
    EXPECT_EQ(settings.variables(), (Json{{"owner", "auth0|abc"}}));
    EXPECT_EQ(settings.decodePath(), QStringLiteral("getUserSettingsEntity"));

    const auto templ =
        ModelQueries::get(provider, ReportTemplateEntityModelType, {{QStringLiteral("id"), QStringLiteral("t-1")}});
    EXPECT_EQ(templ.document(), QStringLiteral("query getReportTemplateEntity($id: ID!) { getReportTemplateEntity(id: $id) { ")
                                    + kTemplateFields + QStringLiteral(" } }"));
    EXPECT_EQ(templ.variables(), (Json{{"id", "t-1"}}));

    EXPECT_THROW(ModelQueries::get(provider, UserSettingsEntityModelType, {}), ApiOperationException);
}

TEST_F(ModelRequestBuildersTest, AKeyValueCannotChangeTheGetDocument)
{
    struct Case {
        const char *name;
        QString owner;
        QString argument;
    };
    const Case cases[] = {
        {"ordinary values are written as they are", QStringLiteral("google-oauth2|1234"),
         QStringLiteral("\"google-oauth2|1234\"")},
        {"non-ASCII stays unescaped", QStringLiteral("ßü–😀"), QStringLiteral("\"ßü–😀\"")},
        {"a quote cannot end the literal", QStringLiteral("x\") { id } }"), QStringLiteral("\"x\\\") { id } }\"")},
        {"a backslash is doubled", QStringLiteral("a\\b"), QStringLiteral("\"a\\\\b\"")},
        {"line breaks and tabs", QStringLiteral("a\nb\rc\td"), QStringLiteral("\"a\\nb\\rc\\td\"")},
        {"other control characters", QString(QChar(0x01)) + QChar(0x1f) + QChar(0x08) + QChar(0x0c),
         QStringLiteral("\"\\u0001\\u001f\\b\\f\"")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = ModelQueries::get(provider, UserSettingsEntityModelType, {{QStringLiteral("owner"), c.owner}});
        EXPECT_EQ(request.document(), QStringLiteral("query getUserSettingsEntity { getUserSettingsEntity(owner: ")
                                          + c.argument + QStringLiteral(") { ") + kSettingsFields + QStringLiteral(" } }"));
        EXPECT_EQ(request.variables(), (Json{{"owner", toStd(c.owner)}}));
    }
}

TEST_F(ModelRequestBuildersTest, CreateSendsTheRecordWithoutServerFieldsOrAnEmptyOwner)
{
    UserSettingsEntity::Fields fields;
    fields.outputLanguage = LanguageEntity::de_CH;
    const auto create = ModelMutations::create(provider, UserSettingsEntity(QStringLiteral("sub-1"), fields));
    EXPECT_EQ(create.document(),
              QStringLiteral("mutation createUserSettingsEntity($input: CreateUserSettingsEntityInput!, $condition:  "
                             "ModelUserSettingsEntityConditionInput) { createUserSettingsEntity(input: $input, "
                             "condition: $condition) { ")
                  + kSettingsFields + QStringLiteral(" } }"));
    EXPECT_EQ(create.decodePath(), QStringLiteral("createUserSettingsEntity"));
    const Json &input = create.variables().at("input");
    EXPECT_EQ(create.variables().size(), 1u) << "a create has no condition";
    EXPECT_EQ(input.at("owner"), "sub-1");
    EXPECT_EQ(input.at("output_language"), "de_CH");
    EXPECT_TRUE(input.at("name").is_null()) << "unset fields are sent as null at creation";
    EXPECT_FALSE(input.contains("createdAt"));
    EXPECT_FALSE(input.contains("updatedAt"));

    // A declared creation time is the client's to send; the back end's update time is not.
    const DateTime createdAt = DateTime::parse(u"2025-06-01T09:05:07.123456000Z");
    const auto transcript = ModelMutations::create(
        provider, DictationTranscriptEntity(QStringLiteral("sub-1"), createdAt, QStringLiteral("Hallo"),
                                            {.id = QStringLiteral("d-1"), .expiresAt = Timestamp{1750000000}}));
    EXPECT_EQ(transcript.variables().at("input"),
              (Json{{"id", "d-1"},
                    {"owner", "sub-1"},
                    {"createdAt", "2025-06-01T09:05:07.123456000Z"},
                    {"transcript", "Hallo"},
                    {"expiresAt", 1750000000},
                    {"archived", nullptr}}));

    const auto templ = ModelMutations::create(provider, ReportTemplateEntity({.id = QStringLiteral("t-1")}));
    EXPECT_FALSE(templ.variables().at("input").contains("owner")) << "the server fills in a missing owner";
}

TEST_F(ModelRequestBuildersTest, UpdateCarriesAConditionOfNull)
{
    const auto update = ModelMutations::update(provider, DictationTranscriptEntity::fromJson(
                                                             Json{{"id", "d-1"}, {"archived", true}}));
    EXPECT_EQ(update.document(),
              QStringLiteral("mutation updateDictationTranscriptEntity($input: UpdateDictationTranscriptEntityInput!, "
                             "$condition:  ModelDictationTranscriptEntityConditionInput) { "
                             "updateDictationTranscriptEntity(input: $input, condition: $condition) { ")
                  + kTranscriptFields + QStringLiteral(" } }"));
    EXPECT_EQ(update.variables().at("condition"), nullptr);
    const Json &input = update.variables().at("input");
    EXPECT_EQ(input.at("archived"), true);
    EXPECT_TRUE(input.at("owner").is_null()) << "leaving out the unset fields is the service's step";
    EXPECT_FALSE(input.contains("updatedAt"));
}

TEST_F(ModelRequestBuildersTest, RequestsGetFreshIdsAndCopiesKeepTheirDocument)
{
    const auto first = ModelQueries::get(provider, ReportTemplateEntityModelType, {{QStringLiteral("id"), QStringLiteral("a")}});
    const auto second = ModelQueries::get(provider, ReportTemplateEntityModelType, {{QStringLiteral("id"), QStringLiteral("a")}});
    EXPECT_NE(first.id(), second.id());
    const auto copy = first.copyWithVariables(std::make_shared<const Json>(Json{{"id", "b"}}));
    EXPECT_NE(copy.id(), first.id());
    EXPECT_EQ(copy.document(), first.document());
    EXPECT_EQ(copy.decodePath(), first.decodePath());
    EXPECT_EQ(copy.variables(), (Json{{"id", "b"}}));
    EXPECT_EQ(first.variables(), (Json{{"id", "a"}}));
}

TEST_F(ModelRequestBuildersTest, AnUnknownModelFailsBeforeAnythingIsSent)
{
    try {
        model_requests::get(provider, QStringLiteral("NoSuchEntity"), {{QStringLiteral("id"), QStringLiteral("x")}});
        FAIL() << "no failure";
    } catch (const ApiOperationException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("No schema is registered for the model NoSuchEntity."));
    }
}

} // namespace
} // namespace qv::cloud

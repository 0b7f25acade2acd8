#include "packages/common/models/model_errors.h"
#include "packages/common/models/report_template.h"
#include "packages/common/models/report_template_data.h"
#include "packages/common/models/report_template_entity.h"
#include "packages/common/models/user_attribute_definition.h"
#include "packages/common/models/user_settings.h"
#include "packages/common/models/user_settings_entity.h"
#include "runtime/core/error_reporter.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

class RecordingReporter : public ErrorReporter {
public:
    void captureHandledError(std::exception_ptr error, const QString &origin) override
    {
        reports.append({describeError(error), origin});
    }
    QList<std::pair<QString, QString>> reports;
};

class UserSettingsConversion : public ::testing::Test {
protected:
    UserSettings convert(const char *json)
    {
        return UserSettings::fromUserSettingsEntity(UserSettingsEntity::fromJson(Json::parse(json)), reporter);
    }
    RecordingReporter reporter;
};

TEST_F(UserSettingsConversion, DefaultsOnlyTheOutputLanguage)
{
    const UserSettings bare = convert(R"({"owner": "o"})");
    EXPECT_EQ(bare, UserSettings{});
    EXPECT_EQ(bare.outputLanguage, LanguageEntity::de_CH);
    EXPECT_FALSE(bare.textSnippets.has_value());
    const Json written = bare.toJson();
    EXPECT_EQ(written["output_language"], "de_CH");
    EXPECT_TRUE(written["text_snippets"].is_null());
    EXPECT_EQ(written.size(), 14u);

    const UserSettings full = convert(R"({"owner": "o", "output_language": "fr_CH", "name": "N",
        "user_vocabulary": [{"key": "k", "term": "t"}], "text_snippets": [],
        "push_to_talk_shortcuts": {"macos": "m"}, "desktop_dictation_sounds_enabled": false,
        "desktop_microphone_ids": ["b", "a"]})");
    EXPECT_EQ(full.outputLanguage, LanguageEntity::fr_CH);
    EXPECT_EQ(full.textSnippets, QList<TextSnippet>{});
    EXPECT_EQ(full.toJson().dump(),
              R"({"output_language":"fr_CH","default_report_template_id":null,"name":"N","speciality":null,)"
              R"("additional_certifications":null,"organization":null,"has_opted_out_of_onboarding":null,)"
              R"("user_vocabulary":[{"key":"k","term":"t"}],"text_snippets":[],"desktop_onboarding_completed":null,)"
              R"("push_to_talk_shortcuts":{"macos":"m","windows":null,"web_macos":null,"web_windows":null},)"
              R"("desktop_dictation_sounds_enabled":false,"desktop_pill_location":null,)"
              R"("desktop_microphone_ids":["b","a"]})");
    EXPECT_NE(qHash(full), qHash(bare));
    EXPECT_TRUE(reporter.reports.isEmpty());
}

// One damaged snippet must not keep the whole settings record from loading.
TEST_F(UserSettingsConversion, SkipsSnippetsWithoutTriggerOrTextAndReportsOnce)
{
    const UserSettings settings = convert(R"({"owner": "o", "text_snippets": [
        {"id": "s1", "trigger": "sig", "text": "Regards"},
        {"id": "s2", "text": "no trigger"},
        {"id": "s3", "trigger": "no text"},
        {"id": "s4", "trigger": "addr", "text": "Street 1"}]})");
    ASSERT_TRUE(settings.textSnippets.has_value());
    EXPECT_EQ(*settings.textSnippets, (QList<TextSnippet>{{"s1", "sig", "Regards"}, {"s4", "addr", "Street 1"}}));
    ASSERT_EQ(reporter.reports.size(), 1);
    EXPECT_EQ(reporter.reports[0].first, QString::fromUtf8(RequiredFieldError().what()));
}

// A term-less vocabulary entry would break every later reader of the terms; it goes the
// way of a damaged snippet, and each kind of damage is reported once per conversion.
TEST_F(UserSettingsConversion, SkipsVocabularyEntriesWithoutTermAndReportsOnce)
{
    const UserSettings settings = convert(R"({"owner": "o",
        "user_vocabulary": [{"key": "k1", "term": "Aspirin"}, {"key": "k2"}, {"key": "k3", "term": null},
                            {"key": "k4", "term": "Ibuprofen"}],
        "text_snippets": [{"id": "s1", "trigger": "sig"}, {"id": "s2", "trigger": "addr", "text": "Street 1"}]})");
    ASSERT_TRUE(settings.userVocabulary.has_value());
    EXPECT_EQ(*settings.userVocabulary, (QList<Keyterm>{Keyterm("k1", "Aspirin"), Keyterm("k4", "Ibuprofen")}));
    EXPECT_EQ(*settings.textSnippets, (QList<TextSnippet>{{"s2", "addr", "Street 1"}}));
    ASSERT_EQ(reporter.reports.size(), 2);
    for (const auto &[message, origin] : reporter.reports) {
        EXPECT_EQ(message, QString::fromUtf8(RequiredFieldError().what()));
        EXPECT_EQ(origin, "UserSettings");
    }

    reporter.reports.clear();
    const UserSettings empty = convert(R"({"owner": "o", "user_vocabulary": [{"key": "k2"}]})");
    EXPECT_EQ(empty.userVocabulary, QList<Keyterm>{}) << "a list that lost every entry stays present, and empty";
    EXPECT_EQ(reporter.reports.size(), 1);
}

TEST(TextSnippet, ConvertsToAndFromTheRecordEntry)
{
    const TextSnippet snippet{"s1", "sig", "Regards"};
    EXPECT_EQ(TextSnippet::fromEntry(snippet.toEntry()), snippet);
    EXPECT_EQ(snippet.toJson().dump(), R"({"id":"s1","trigger":"sig","text":"Regards"})");
    EXPECT_THROW(TextSnippet::fromEntry(TextSnippetEntry::fromJson(Json{{"id", "s"}, {"trigger", "t"}})),
                 RequiredFieldError);
}

TEST(ReportTemplate, FillsDefaultsAndStandsInAVersionWhenNoneIsRecorded)
{
    const auto now = sys_days{2025y / June / 1} + 9h;
    const struct {
        const char *json;
        const char *versionCreatedAt;
    } cases[] = {
        {R"({"id": "t1", "owner": "u1", "createdAt": "2024-01-01T00:00Z", "updatedAt": "2024-02-01T00:00Z"})",
         "2024-02-01T00:00:00.000000000Z"},
        {R"({"id": "t1", "owner": "u1", "createdAt": "2024-01-01T00:00Z", "template_versions": []})",
         "2024-01-01T00:00:00.000000000Z"},
        {R"({"id": "t1", "owner": "u1", "type": "novel"})", "2025-06-01T09:00:00.000000000Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const ReportTemplate reportTemplate = ReportTemplate::fromRepository(
            ReportTemplateEntity::fromJson(Json::parse(c.json)), now);
        EXPECT_EQ(reportTemplate.templateId, "t1");
        EXPECT_EQ(reportTemplate.displayName, "");
        EXPECT_FALSE(reportTemplate.isSystemTemplate);
        EXPECT_EQ(reportTemplate.type, ReportTemplateEntityType::structured);
        ASSERT_EQ(reportTemplate.versions.size(), 1);
        const ReportTemplateVersion &version = reportTemplate.versions[0];
        EXPECT_EQ(version.id, "t1");
        EXPECT_EQ(version.createdAt.toString(), c.versionCreatedAt);
        EXPECT_EQ(version.createdBy, UserEntity({.id = QString("u1"), .type = UserTypeEntity::person}));
    }

    const ReportTemplate stored = ReportTemplate::fromRepository(
        ReportTemplateEntity::fromJson(Json::parse(R"({"id": "t2", "status": "processing", "display_name": "Mine",
            "is_system_template": true, "type": "unstructured",
            "template_versions": [{"id": "v2", "created_at": "2024-05-01T00:00Z"},
                                  {"id": "v1", "created_at": "2024-04-01T00:00Z", "display_name": "Old"}]})")),
        now);
    EXPECT_EQ(stored.versions.size(), 2);
    EXPECT_EQ(stored.versions[1].displayName, "Old");
    EXPECT_EQ(stored.versions[0].type, ReportTemplateEntityType::structured);
    EXPECT_EQ(stored.toJson().dump(),
              R"({"template_id":"t2","structure_code":"","display_name":"Mine","description":"",)"
              R"("is_system_template":true,"type":"unstructured","assistant_response_preferences":null,)"
              R"("status":"processing","source_file_s3":null,"error_stack_trace":null})");

    EXPECT_THROW(ReportTemplate::fromRepository(
                     ReportTemplateEntity::fromJson(Json::parse(R"({"id": "t", "template_versions": [{"id": "v"}]})")),
                     now),
                 RequiredFieldError);
}

TEST(ReportTemplateData, NamesTheBuiltInTemplatesFromTheCatalogueWithFallbacks)
{
    // The current locale knows the General entries only; the base locale has both descriptions.
    const CatalogueMapLookup current = [](const QString &map, const QString &entry) -> std::optional<QString> {
        if (entry != "General") {
            return std::nullopt;
        }
        return map.endsWith(".type") ? QString("General") : QString("General practice");
    };
    const CatalogueMapLookup base = [](const QString &map, const QString &entry) -> std::optional<QString> {
        if (map == "common.data.reportTemplateData.descriptions") {
            return "Beschreibung " + entry;
        }
        return std::nullopt;
    };
    const ReportTemplateData data(current, base);
    const QList<ReportTemplate> templates = data._getSoapTemplates();
    ASSERT_EQ(templates.size(), 2);
    EXPECT_EQ(templates[0].templateId, "0002");
    EXPECT_EQ(templates[0].displayName, "General (SOAP)");
    EXPECT_EQ(templates[0].description, "General practice");
    EXPECT_EQ(templates[1].templateId, "soap-ortho");
    EXPECT_EQ(templates[1].displayName, QString::fromUtf8("Orthopädie (SOAP)"));
    EXPECT_EQ(templates[1].description, "Beschreibung Orthopedics");
    for (const ReportTemplate &t : templates) {
        EXPECT_TRUE(t.isSystemTemplate);
        EXPECT_EQ(t.structureCode, "SOAP");
        EXPECT_TRUE(t.versions.isEmpty());
    }
}

TEST(UserAttributes, ReadOnlyTheNonEmptyEditableValues)
{
    UserSettings settings;
    settings.name = "Dr. Muster";
    settings.speciality = "";
    const UserAttributeValues values = userAttributeValuesFromSettings(settings);
    ASSERT_EQ(values.size(), 1);
    EXPECT_EQ(values[0].first, _userAttributeDefinitionsByKey().value("name"));
    EXPECT_EQ(values[0].second, "Dr. Muster");


    settings.organization = "Spital";
    settings.additionalCertifications = "ACLS";
    QStringList keys;
    for (const auto &[definition, value] : userAttributeValuesFromSettings(settings)) {
        keys.append(definition->key);
    }
    EXPECT_EQ(keys, QStringList({"name", "additional_certifications", "organization"}));
}

} // namespace
} // namespace qv

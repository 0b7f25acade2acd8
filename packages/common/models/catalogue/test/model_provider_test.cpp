#include "packages/common/models/catalogue/model_provider.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace qv {
namespace {

QStringList namesOf(const std::vector<RecordSchema> &schemas)
{
    QStringList names;
    for (const RecordSchema &schema : schemas)
        names.append(schema.name);
    return names;
}

QStringList fieldNamesOf(const RecordSchema &schema)
{
    QStringList names;
    for (const SchemaField &field : schema.fields)
        names.append(field.name);
    return names;
}

const RecordSchema &schemaOf(const ModelProvider &provider, const char *name)
{
    const RecordSchema *schema = provider.schemaNamed(QString::fromLatin1(name));
    if (!schema)
        throw std::runtime_error(std::string("no schema ") + name);
    return *schema;
}

const SchemaField &fieldOf(const ModelProvider &provider, const char *type, const char *field)
{
    const SchemaField *found = schemaOf(provider, type).field(QString::fromLatin1(field));
    if (!found)
        throw std::runtime_error(std::string("no field ") + type + "." + field);
    return *found;
}

TEST(ModelProviderTest, ListsModelsAndEmbeddedTypesInTheirFixedOrder)
{
    const ModelProvider provider;
    EXPECT_EQ(namesOf(provider.modelSchemas()),
              (QStringList{"AgentSessionEntity", "AssistantConversationHistoryEntity",
                           "DictationTranscriptEntity", "FaviconCacheEntity", "FormFillingEntity",
                           "PartnerAuthorizationEntity", "ReportEntity", "ReportIntentEntity",
                           "ReportTemplateEntity", "ResponsesEntity", "UserQuotaEntity",
                           "UserSettingsEntity"}));
    EXPECT_EQ(namesOf(provider.embeddedSchemas()),
              (QStringList{"AssistantConversationHistoryCheckGroupEntity",
                           "AssistantConversationHistoryCheckMedicineEntity",
                           "AssistantConversationHistoryCheckSectionEntity",
                           "AssistantConversationHistoryCitationOriginEntity",
                           "AssistantConversationHistoryCitationPassageEntity",
                           "AssistantConversationHistoryCopyBlockSectionEntity",
                           "AssistantConversationHistoryLeadInEntity",
                           "AssistantConversationHistoryMedicineCardEntity",
                           "AssistantConversationHistoryMedicineNoteEntity",
                           "AssistantConversationHistoryPageCitationEntity",
                           "AssistantConversationHistoryPageFreshnessHandleEntity",
                           "AssistantConversationHistoryPageFreshnessTokenEntity",
                           "AssistantConversationHistoryPageFreshnessValidatorEntity",
                           "AssistantConversationHistoryPresentationItemEntity",
                           "AssistantConversationHistoryQuoteEntity",
                           "AssistantConversationHistoryReportAttachmentEntity",
                           "AssistantConversationHistoryStatementEntity",
                           "AssistantConversationHistoryStatementGroupEntity",
                           "AssistantConversationHistoryTextSpanEntity",
                           "AssistantConversationHistoryUncheckedGroupEntity",
                           "AssistantConversationHistoryUncheckedMedicineEntity",
                           "AssistantConversationHistoryWebCitationEntity",
                           "DosageDetailEntity",
                           "ExtractedArchetypesEntity",
                           "Keyterm",
                           "MedicalCodeEntity",
                           "MedicalCodingEntity",
                           "MedicationEntity",
                           "PartOfEntity",
                           "ParticipantEntity",
                           "PrescribedMedicationEntity",
                           "PrescriptionEntity",
                           "PushToTalkShortcuts",
                           "RecordingEntry",
                           "ReportSectionEntity",
                           "ReportSectionSettingsEntity",
                           "ReportSectionsVersioningEntity",
                           "ReportTemplateEntityVersion",
                           "ReportTemplateSettingsEntity",
                           "ResponsePreferencesEntity",
                           "ResponsesItemEntity",
                           "ResponsesItemFileAttachmentEntity",
                           "ResponsesItemReportAttachmentEntity",
                           "TextSnippetEntry",
                           "UserEntity"}));
}

TEST(ModelProviderTest, PluralNamesFollowTheRule)
{
    const ModelProvider provider;
    const struct {
        const char *name;
        const char *plural;
    } cases[] = {
        {"UserSettingsEntity", "UserSettingsEntities"},
        {"Keyterm", "Keyterms"},
        {"PushToTalkShortcuts", "PushToTalkShortcuts"},
        {"RecordingEntry", "RecordingEntries"},
        {"ReportTemplateEntityVersion", "ReportTemplateEntityVersions"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pluralNameOf(c.name), c.plural);
        EXPECT_EQ(schemaOf(provider, c.name).pluralName, QString::fromLatin1(c.plural));
    }
}

TEST(ModelProviderTest, LookupFindsModelsAndEmbeddedTypesByExactName)
{
    const ModelProvider provider;
    const RecordSchema *settings = provider.schemaNamed("UserSettingsEntity");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings, &provider.modelSchemas().back());

    const RecordSchema *keyterm = provider.schemaNamed("Keyterm");
    ASSERT_NE(keyterm, nullptr);
    EXPECT_TRUE(keyterm->authorization.empty());
    EXPECT_GE(keyterm, &provider.embeddedSchemas().front());
    EXPECT_LE(keyterm, &provider.embeddedSchemas().back());

    EXPECT_EQ(provider.schemaNamed("keyterm"), nullptr);
    EXPECT_EQ(provider.schemaNamed("UserSettingsEntities"), nullptr);
    EXPECT_EQ(provider.schemaNamed(""), nullptr);
}

TEST(ModelProviderTest, ModelsCarryTheirKeysIndexesAndAuthorization)
{
    using Ops = std::vector<ModelOperation>;
    const Ops all{ModelOperation::create, ModelOperation::update, ModelOperation::delete_,
                  ModelOperation::read};
    const struct {
        const char *model;
        QStringList key;  // empty: keyed by id
        std::vector<SchemaIndex> secondary;
        AuthStrategy strategy;
        Ops operations;
    } cases[] = {
        {"AgentSessionEntity", {"owner_id", "conversation_id"}, {}, AuthStrategy::private_, all},
        {"AssistantConversationHistoryEntity", {"conversation_id", "record_key"},
         {{"byOwnerActivity", {"owner", "activity_key"}}}, AuthStrategy::private_, all},
        {"DictationTranscriptEntity", {}, {{"byOwnerCreatedAt", {"owner", "createdAt"}}},
         AuthStrategy::owner, all},
        {"FaviconCacheEntity", {"cache_key"}, {}, AuthStrategy::private_, all},
        {"FormFillingEntity", {},
         {{"byOwnerCreatedAt", {"owner", "createdAt"}}, {"byOwnerReportId", {"owner", "reportId"}}},
         AuthStrategy::owner, all},
        {"PartnerAuthorizationEntity", {}, {}, AuthStrategy::owner, all},
        {"ReportEntity", {}, {{"reportEntitiesByOwner", {"owner"}}}, AuthStrategy::owner, all},
        {"ReportIntentEntity", {}, {}, AuthStrategy::owner, all},
        {"ReportTemplateEntity", {}, {{"reportTemplateEntitiesByOwner", {"owner"}}},
         AuthStrategy::owner, all},
        {"ResponsesEntity", {}, {{"byOwnerCreatedAt", {"owner", "createdAt"}}}, AuthStrategy::owner,
         all},
        {"UserQuotaEntity", {"owner"}, {}, AuthStrategy::owner, {ModelOperation::read}},
        {"UserSettingsEntity", {"owner"}, {}, AuthStrategy::owner, all},
    };
    const ModelProvider provider;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        const RecordSchema &schema = schemaOf(provider, c.model);

        const SchemaIndex *primary = schema.primaryKeyIndex();
        if (c.key.isEmpty()) {
            EXPECT_EQ(primary, nullptr);
            ASSERT_NE(schema.field("id"), nullptr);
            EXPECT_TRUE(schema.field("id")->isRequired);
        } else {
            ASSERT_NE(primary, nullptr);
            EXPECT_EQ(primary->fields, c.key);
        }
        std::vector<SchemaIndex> secondary;
        for (const SchemaIndex &index : schema.indexes) {
            if (!index.isPrimaryKey())
                secondary.push_back(index);
        }
        EXPECT_EQ(secondary, c.secondary);

        ASSERT_EQ(schema.authorization.size(), 1u);
        const AuthorizationRule &rule = schema.authorization.front();
        EXPECT_EQ(rule.strategy, c.strategy);
        EXPECT_EQ(rule.provider, AuthProvider::oidc);
        EXPECT_EQ(rule.operations, c.operations);
        if (c.strategy == AuthStrategy::owner) {
            EXPECT_EQ(rule.ownerField, "owner");
            EXPECT_EQ(rule.identityClaim, "sub");
        } else {
            EXPECT_TRUE(rule.ownerField.isEmpty());
            EXPECT_TRUE(rule.identityClaim.isEmpty());
        }
    }
}

TEST(ModelProviderTest, OnlyAutomaticTimestampsAreReadOnly)
{
    const ModelProvider provider;
    const struct {
        const char *type;
        const char *field;
        bool isRequired;
        bool isReadOnly;
    } cases[] = {
        {"UserSettingsEntity", "createdAt", false, true},
        {"UserSettingsEntity", "updatedAt", false, true},
        {"ReportTemplateEntity", "updatedAt", false, true},
        // Declared by these models themselves, so they go into mutation inputs.
        {"DictationTranscriptEntity", "createdAt", true, false},
        {"DictationTranscriptEntity", "updatedAt", false, true},
        {"FormFillingEntity", "createdAt", true, false},
        {"ResponsesEntity", "createdAt", true, false},
        {"AssistantConversationHistoryEntity", "createdAt", false, false},
        {"AssistantConversationHistoryEntity", "updatedAt", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + "." + c.field);
        const SchemaField &field = fieldOf(provider, c.type, c.field);
        EXPECT_EQ(field.kind, FieldKind::dateTime);
        EXPECT_EQ(field.isRequired, c.isRequired);
        EXPECT_EQ(field.isReadOnly, c.isReadOnly);
    }
}

TEST(ModelProviderTest, FieldsKeepDeclarationOrderKindsAndFlags)
{
    const ModelProvider provider;
    // The order the history query selects its fields in.
    EXPECT_EQ(fieldNamesOf(schemaOf(provider, "DictationTranscriptEntity")),
              (QStringList{"id", "owner", "createdAt", "transcript", "expiresAt", "archived",
                           "updatedAt"}));
    EXPECT_EQ(fieldNamesOf(schemaOf(provider, "UserSettingsEntity")),
              (QStringList{"owner", "output_language", "default_report_template_id",
                           "soap_templates", "assistant_response_preferences",
                           "useful_user_insights", "name", "speciality",
                           "additional_certifications", "organization",
                           "has_opted_out_of_onboarding", "user_vocabulary", "text_snippets",
                           "desktop_onboarding_completed", "push_to_talk_shortcuts",
                           "desktop_dictation_sounds_enabled", "desktop_pill_location",
                           "desktop_microphone_ids", "soap_section_settings", "createdAt",
                           "updatedAt"}));

    const struct {
        const char *type;
        const char *field;
        SchemaField expected;
    } cases[] = {
        {"UserSettingsEntity", "owner", {"owner", FieldKind::string, "", true, false, false}},
        {"UserSettingsEntity", "output_language",
         {"output_language", FieldKind::enumeration, "", false, false, false}},
        {"UserSettingsEntity", "text_snippets",
         {"text_snippets", FieldKind::embeddedList, "TextSnippetEntry", false, true, false}},
        {"UserSettingsEntity", "push_to_talk_shortcuts",
         {"push_to_talk_shortcuts", FieldKind::embedded, "PushToTalkShortcuts", false, false, false}},
        {"UserSettingsEntity", "desktop_microphone_ids",
         {"desktop_microphone_ids", FieldKind::scalarList, "string", false, true, false}},
        {"DictationTranscriptEntity", "expiresAt",
         {"expiresAt", FieldKind::timestamp, "", false, false, false}},
        {"TextSnippetEntry", "id", {"id", FieldKind::string, "", true, false, false}},
        {"DosageDetailEntity", "morning", {"morning", FieldKind::float_, "", false, false, false}},
        {"AssistantConversationHistoryStatementEntity", "cites",
         {"cites", FieldKind::scalarList, "int", true, true, false}},
        {"PrescribedMedicationEntity", "therapy_end_date",
         {"therapy_end_date", FieldKind::date, "", false, false, false}},
        {"RecordingEntry", "localPath", {"localPath", FieldKind::string, "", false, false, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + "." + c.field);
        EXPECT_EQ(fieldOf(provider, c.type, c.field), c.expected);
    }
}

} // namespace
} // namespace qv

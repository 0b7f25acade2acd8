// The value records and the schema descriptions are written separately; the GraphQL
// layer selects fields by the description and decodes answers with the records, so the
// two must name the same fields in the same order.
#include "packages/common/models/catalogue/model_provider.h"
#include "packages/common/models/dictation_transcript_entity.h"
#include "packages/common/models/keyterm.h"
#include "packages/common/models/push_to_talk_shortcuts.h"
#include "packages/common/models/report_settings_entities.h"
#include "packages/common/models/report_template_entity.h"
#include "packages/common/models/report_template_entity_version.h"
#include "packages/common/models/text_snippet_entry.h"
#include "packages/common/models/user_entity.h"
#include "packages/common/models/user_settings_entity.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <functional>

namespace qv {
namespace {

template <typename R>
Json writtenBareRecord()
{
    // Only the always-present ids are needed to build a record from JSON.
    return R::fromJson(Json{{"id", "x"}}).toJson();
}

TEST(ValueRecordSchemaTest, RecordsWriteTheSchemaFieldsInSchemaOrder)
{
    const struct {
        const char *type;
        std::function<Json()> written;
    } cases[] = {
        {"UserSettingsEntity", writtenBareRecord<UserSettingsEntity>},
        {"DictationTranscriptEntity", writtenBareRecord<DictationTranscriptEntity>},
        {"ReportTemplateEntity", writtenBareRecord<ReportTemplateEntity>},
        {"Keyterm", writtenBareRecord<Keyterm>},
        {"TextSnippetEntry", writtenBareRecord<TextSnippetEntry>},
        {"PushToTalkShortcuts", writtenBareRecord<PushToTalkShortcuts>},
        {"ResponsePreferencesEntity", writtenBareRecord<ResponsePreferencesEntity>},
        {"ReportSectionSettingsEntity", writtenBareRecord<ReportSectionSettingsEntity>},
        {"ReportTemplateSettingsEntity", writtenBareRecord<ReportTemplateSettingsEntity>},
        {"ReportTemplateEntityVersion", writtenBareRecord<ReportTemplateEntityVersion>},
        {"UserEntity", writtenBareRecord<UserEntity>},
    };
    const ModelProvider provider;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const RecordSchema *schema = provider.schemaNamed(QString::fromLatin1(c.type));
        ASSERT_NE(schema, nullptr);
        QStringList schemaFields;
        for (const SchemaField &field : schema->fields)
            schemaFields.append(field.name);
        const Json written = c.written();
        QStringList writtenKeys;
        for (const auto &[key, value] : written.items())
            writtenKeys.append(QString::fromStdString(key));
        EXPECT_EQ(writtenKeys, schemaFields);
    }
}

} // namespace
} // namespace qv

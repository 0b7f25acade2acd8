#include "packages/common/models/dictation_transcript_entity.h"
#include "packages/common/models/model_errors.h"
#include "packages/common/models/report_template_entity.h"
#include "packages/common/models/user_settings_entity.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cstdint>
#include <limits>

namespace qv {
namespace {

// A settings record as the back end sends it, every one of the 21 keys set.
const char *fullSettingsRecord = R"({
  "owner": "sub-1",
  "output_language": "fr_CH",
  "default_report_template_id": "0002",
  "soap_templates": [{"report_template_code": "soap", "is_selected": true}],
  "assistant_response_preferences": [{"section_template_code": "cistec_0005", "writing_preferences": ["short", "plain"]}],
  "useful_user_insights": ["likes lists"],
  "name": "Dr. Muster",
  "speciality": "Cardiology",
  "additional_certifications": "ACLS",
  "organization": "Spital",
  "has_opted_out_of_onboarding": false,
  "user_vocabulary": [{"key": "k2", "term": "Zyrtec"}, {"key": "k1", "term": "Aspirin"}],
  "text_snippets": [{"id": "s2", "trigger": "sig", "text": "Regards"}, {"id": "s1", "trigger": "addr", "text": "Street 1"}],
  "desktop_onboarding_completed": true,
  "push_to_talk_shortcuts": {"macos": "8589935094,97", "windows": "w", "web_macos": null, "web_windows": null},
  "desktop_dictation_sounds_enabled": false,
  "desktop_pill_location": "bottom",
  "desktop_microphone_ids": ["mic-b", "mic-a"],
  "soap_section_settings": [{"section_template_code": "soap_0001", "writing_style": "bullet_points", "detail_level": "high"}],
  "createdAt": "2024-03-01T10:15:30.500000000+01:00",
  "updatedAt": "2024-03-02T08:00:00.000000000Z"
})";

TEST(UserSettingsEntityJson, RoundTripsAll21KeysInSchemaOrder)
{
    const Json input = Json::parse(fullSettingsRecord);
    const UserSettingsEntity record = UserSettingsEntity::fromJson(input);
    EXPECT_EQ(record.toJson().dump(), input.dump());

    EXPECT_EQ(record.outputLanguage(), LanguageEntity::fr_CH);
    EXPECT_EQ(record.userVocabulary()->at(0).term(), "Zyrtec");
    EXPECT_EQ(record.desktopMicrophoneIds(), QStringList({"mic-b", "mic-a"}));
    EXPECT_EQ(record.pushToTalkShortcuts()->macos(), QString("8589935094,97"));
    EXPECT_EQ(record.createdAt()->offsetSeconds(), 3600);
}

TEST(UserSettingsEntityJson, WritesEveryKeyEvenWhenAbsent)
{
    const Json onlyOwner = UserSettingsEntity::fromJson(Json{{"owner", "sub-1"}}).toJson();
    ASSERT_EQ(onlyOwner.size(), 21u);
    EXPECT_EQ(onlyOwner.begin().key(), "owner");
    for (const auto &[key, value] : onlyOwner.items()) {
        EXPECT_EQ(value.is_null(), key != "owner") << key;
    }

    // The shape of a partial update: false is written, the 19 other fields are null.
    const Json update = UserSettingsEntity("sub-1", {.desktopDictationSoundsEnabled = false}).toJson();
    EXPECT_EQ(update["desktop_dictation_sounds_enabled"], false);
    int nulls = 0;
    for (const auto &[key, value] : update.items()) {
        nulls += value.is_null() ? 1 : 0;
    }
    EXPECT_EQ(nulls, 19);

    const Json shortcuts = UserSettingsEntity::fromJson(
                               Json::parse(R"({"owner": "o", "push_to_talk_shortcuts": {"macos": "m"}})"))
                               .toJson()["push_to_talk_shortcuts"];
    EXPECT_EQ(shortcuts.dump(), R"({"macos":"m","windows":null,"web_macos":null,"web_windows":null})");
}

TEST(RecordJson, UnknownEnumerationNamesReadAsAbsent)
{
    const auto settings = UserSettingsEntity::fromJson(Json::parse(R"({
        "owner": "o", "output_language": "de_ch",
        "assistant_response_preferences": [{"section_template_code": "soap_9999"}],
        "soap_section_settings": [{"writing_style": 3, "detail_level": "HIGH"}]})"));
    EXPECT_FALSE(settings.outputLanguage().has_value());
    EXPECT_FALSE(settings.assistantResponsePreferences()->at(0).sectionTemplateCode().has_value());
    EXPECT_FALSE(settings.soapSectionSettings()->at(0).writingStyle().has_value());
    EXPECT_FALSE(settings.soapSectionSettings()->at(0).detailLevel().has_value());

    const auto reportTemplate = ReportTemplateEntity::fromJson(
        Json::parse(R"({"id": "t1", "status": "done", "type": "free-form",
                        "template_versions": [{"id": "v1", "created_at": "2024-01-01T00:00Z", "type": "Structured",
                                               "created_by": {"id": "u", "type": "robot"}}]})"));
    EXPECT_FALSE(reportTemplate.status().has_value());
    EXPECT_FALSE(reportTemplate.type().has_value());
    EXPECT_FALSE(reportTemplate.templateVersions()->at(0).type().has_value());
    EXPECT_FALSE(reportTemplate.templateVersions()->at(0).createdBy()->type().has_value());
    EXPECT_EQ(reportTemplate.toJson()["status"], nullptr);

    // Names given as app text match exactly too, whole text included.
    const char16_t withNul[] = u"de_CH\0x";
    EXPECT_EQ(enumFromName<LanguageEntity>(QStringView(u"en_US")), LanguageEntity::en_US);
    EXPECT_FALSE(enumFromName<LanguageEntity>(QStringView(withNul, 7)).has_value());
    EXPECT_FALSE(enumFromName<LanguageEntity>(QStringView(u"en_us")).has_value());
}

TEST(RecordJson, EmbeddedValuesMayBeWrappedAndListsSkipNulls)
{
    const auto record = UserSettingsEntity::fromJson(Json::parse(R"({
        "owner": "o",
        "push_to_talk_shortcuts": {"serializedData": {"macos": "inner"}, "macos": "outer"},
        "user_vocabulary": [null, {"serializedData": {"key": "k", "term": "t"}}, null],
        "text_snippets": "not a list",
        "soap_templates": {"is_selected": true}})"));
    EXPECT_EQ(record.pushToTalkShortcuts()->macos(), QString("inner"));
    ASSERT_EQ(record.userVocabulary()->size(), 1);
    EXPECT_EQ(record.userVocabulary()->at(0), Keyterm("k", "t"));
    EXPECT_FALSE(record.textSnippets().has_value());
    EXPECT_FALSE(record.soapTemplates().has_value());

    const auto nullWrapper = UserSettingsEntity::fromJson(
        Json::parse(R"({"owner": "o", "push_to_talk_shortcuts": {"serializedData": null, "macos": "outer"}})"));
    EXPECT_EQ(nullWrapper.pushToTalkShortcuts()->macos(), QString("outer"));

    const auto version = ReportTemplateEntity::fromJson(Json::parse(R"({"id": "t",
        "template_versions": [{"id": "v", "created_by": {"serializedData": {"id": "u1", "type": "bot"}}}]})"))
                             .templateVersions()
                             ->at(0);
    EXPECT_EQ(version.createdBy()->id(), "u1");
    EXPECT_EQ(version.createdBy()->type(), UserTypeEntity::bot);
    EXPECT_THROW(version.createdAt(), RequiredFieldError);
}

TEST(RecordJson, ValuesOfTheWrongJsonTypeFailTheRead)
{
    const struct {
        const char *json;
        bool dateTimeText;
    } cases[] = {
        {R"({"owner": 7})", false},
        {R"({"owner": "o", "has_opted_out_of_onboarding": "true"})", false},
        {R"({"owner": "o", "desktop_microphone_ids": ["a", null]})", false},
        {R"({"owner": "o", "desktop_microphone_ids": "a"})", false},
        {R"({"owner": "o", "push_to_talk_shortcuts": "m"})", false},
        {R"({"owner": "o", "push_to_talk_shortcuts": {"serializedData": "m"}})", false},
        {R"({"owner": "o", "user_vocabulary": ["k"]})", false},
        {R"({"owner": "o", "text_snippets": [{"trigger": "no id", "text": "x"}]})", false},
        {R"({"owner": "o", "updatedAt": 1700000000})", false},
        {R"({"owner": "o", "updatedAt": "2024-03-01 10:15Z"})", true},
        {R"(["owner"])", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        if (c.dateTimeText) {
            EXPECT_THROW(UserSettingsEntity::fromJson(Json::parse(c.json)), DateTimeFormatError);
        } else {
            EXPECT_THROW(UserSettingsEntity::fromJson(Json::parse(c.json)), ModelJsonTypeError);
        }
    }

    const Json transcript = Json::parse(R"({"id": "d1", "owner": "o", "createdAt": "2024-01-01T00:00Z",
                                            "transcript": "t", "expiresAt": 1700000000})");
    EXPECT_EQ(DictationTranscriptEntity::fromJson(transcript).expiresAt()->seconds, 1700000000);
    Json largest = transcript;
    largest["expiresAt"] = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(DictationTranscriptEntity::fromJson(largest).expiresAt()->seconds, std::numeric_limits<std::int64_t>::max());
    // One past the signed range (and the largest unsigned value) must not wrap to a time before 1970.
    for (const Json &bad : {Json("1700000000"), Json(1700000000.0),
                            Json(std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1),
                            Json::parse("18446744073709551615")}) {
        Json copy = transcript;
        copy["expiresAt"] = bad;
        EXPECT_THROW(DictationTranscriptEntity::fromJson(copy), ModelJsonTypeError);
    }
    Json withoutId = transcript;
    withoutId.erase("id");
    EXPECT_THROW(DictationTranscriptEntity::fromJson(withoutId), ModelJsonTypeError);
}

TEST(RecordJson, RequiredGettersRaiseOnAbsentValues)
{
    const auto entry = TextSnippetEntry::fromJson(Json{{"id", "s1"}});
    EXPECT_EQ(entry.id(), "s1");
    try {
        entry.trigger();
        FAIL() << "no error";
    } catch (const RequiredFieldError &e) {
        EXPECT_STREQ(e.what(), "The field you are accessing is not nullable but has a null value. It was marked as "
                               "required (!) in your schema.graphql but the containing model class was initialized "
                               "without setting its value.");
        EXPECT_TRUE(e.recoverySuggestion().startsWith("Please validate that the containing model class"));
    }
    EXPECT_THROW(Keyterm::fromJson(Json{{"key", "k"}}).term(), RequiredFieldError);
    EXPECT_THROW(UserSettingsEntity::fromJson(Json::object()).owner(), RequiredFieldError);
    const auto archive = DictationTranscriptEntity::fromJson(Json{{"id", "d1"}, {"archived", true}});
    EXPECT_THROW(archive.transcript(), RequiredFieldError);
    EXPECT_THROW(archive.createdAt(), RequiredFieldError);
}

TEST(RecordEquality, IgnoresOnlyTheBackEndsReadOnlyTimestamps)
{
    Json a = Json::parse(fullSettingsRecord);
    Json b = a;
    b["updatedAt"] = "2030-01-01T00:00:00Z";
    b["createdAt"] = nullptr;
    const auto left = UserSettingsEntity::fromJson(a);
    const auto right = UserSettingsEntity::fromJson(b);
    EXPECT_EQ(left, right);
    EXPECT_EQ(left.hashCode(), right.hashCode());
    EXPECT_EQ(qHash(left), qHash(right));

    b["user_vocabulary"] = Json::array();
    EXPECT_NE(left, UserSettingsEntity::fromJson(b)); // an empty list is not an absent one
    b["user_vocabulary"] = nullptr;
    a["user_vocabulary"] = Json::array();
    EXPECT_NE(UserSettingsEntity::fromJson(a), UserSettingsEntity::fromJson(b));

    // A declared createdAt takes part.
    const Json transcript = Json::parse(R"({"id": "d1", "owner": "o", "createdAt": "2024-01-01T00:00Z",
                                            "transcript": "t", "updatedAt": "2024-01-02T00:00Z"})");
    Json laterUpdate = transcript;
    laterUpdate["updatedAt"] = "2025-01-02T00:00Z";
    Json laterCreate = transcript;
    laterCreate["createdAt"] = "2024-01-01T00:00:01Z";
    EXPECT_EQ(DictationTranscriptEntity::fromJson(transcript), DictationTranscriptEntity::fromJson(laterUpdate));
    EXPECT_NE(DictationTranscriptEntity::fromJson(transcript), DictationTranscriptEntity::fromJson(laterCreate));
}

TEST(DictationTranscriptEntity, NewRecordsGetFreshIdsAndArchiveUpdatesStaySparse)
{
    const DateTime now = DateTime::parse(u"2025-06-01T09:05:07.123456Z");
    const DictationTranscriptEntity first("o", now, "hello", {.expiresAt = Timestamp{1751360707}});
    const DictationTranscriptEntity second("o", now, "hello", {.expiresAt = Timestamp{1751360707}});
    const QRegularExpression uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(uuid4.match(first.id()).hasMatch()) << first.id().toStdString();
    EXPECT_NE(first.id(), second.id());
    EXPECT_NE(first, second);
    EXPECT_EQ(first.toJson().dump(),
              R"({"id":")" + first.id().toStdString()
                  + R"(","owner":"o","createdAt":"2025-06-01T09:05:07.123456000Z","transcript":"hello",)"
                    R"("expiresAt":1751360707,"archived":null,"updatedAt":null})");

    const Json archive = DictationTranscriptEntity::fromJson(Json{{"id", "d1"}, {"archived", true}}).toJson();
    EXPECT_EQ(archive.dump(),
              R"({"id":"d1","owner":null,"createdAt":null,"transcript":null,"expiresAt":null,"archived":true,)"
              R"("updatedAt":null})");
}

TEST(RecordTextForm, ListsFieldsInSchemaOrder)
{
    EXPECT_EQ(Keyterm("k1", "Aspirin").toString(), "Keyterm {key=k1, term=Aspirin}");
    const auto transcript = DictationTranscriptEntity::fromJson(Json::parse(
        R"({"id": "d1", "owner": "o", "createdAt": "2024-01-01T00:00Z", "transcript": "t", "expiresAt": 5})"));
    EXPECT_EQ(transcript.toString(), "DictationTranscriptEntity {id=d1, owner=o, createdAt=2024-01-01T00:00:00.000000000Z, "
                                     "transcript=t, expiresAt=5, archived=null, updatedAt=null}");
    const ResponsePreferencesEntity preferences(
        {.sectionTemplateCode = ReportSectionTemplateCodeEntity::soap_0002, .writingPreferences = QStringList{"a", "b"}});
    EXPECT_EQ(preferences.toString(),
              "ResponsePreferencesEntity {section_template_code=soap_0002, writing_preferences=[a, b]}");
}

TEST(ModelTokensAndIdentifiers, NameTheModelAndItsKey)
{
    EXPECT_EQ(UserSettingsEntityModelType.modelName(), "UserSettingsEntity");
    EXPECT_EQ(DictationTranscriptEntityModelType.modelName(), "DictationTranscriptEntity");
    EXPECT_EQ(ReportTemplateEntityModelType.modelName(), "ReportTemplateEntity");
    EXPECT_EQ(&UserSettingsEntity("o").getInstanceType(), &UserSettingsEntityModelType);
    EXPECT_EQ(ReportTemplateEntityModelType.fromJson(Json{{"id", "t9"}}).id(), "t9");

    const UserSettingsEntityModelIdentifier owner("sub-1");
    EXPECT_EQ(owner.serializeAsMap().dump(), R"({"owner":"sub-1"})");
    EXPECT_EQ(owner.toString(), "UserSettingsEntityModelIdentifier(owner: sub-1)");
    EXPECT_EQ(owner, UserSettingsEntityModelIdentifier("sub-1"));
    EXPECT_NE(owner, UserSettingsEntityModelIdentifier("sub-2"));
    const ReportTemplateEntityModelIdentifier id("t1");
    EXPECT_EQ(id.serializeAsMap().dump(), R"({"id":"t1"})");
    EXPECT_EQ(id.toString(), "ReportTemplateEntityModelIdentifier(id: t1)");
}

} // namespace
} // namespace qv

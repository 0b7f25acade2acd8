#include "user_settings_entity.h"

#include "packages/common/models/record_fields.h"

namespace qv {

using records::FieldRole;

template <typename Visit>
void UserSettingsEntity::visitFields(Visit &&visit)
{
    visit("owner", &Data::owner);
    visit("output_language", &Data::outputLanguage);
    visit("default_report_template_id", &Data::defaultReportTemplateId);
    visit("soap_templates", &Data::soapTemplates);
    visit("assistant_response_preferences", &Data::assistantResponsePreferences);
    visit("useful_user_insights", &Data::usefulUserInsights);
    visit("name", &Data::name);
    visit("speciality", &Data::speciality);
    visit("additional_certifications", &Data::additionalCertifications);
    visit("organization", &Data::organization);
    visit("has_opted_out_of_onboarding", &Data::hasOptedOutOfOnboarding);
    visit("user_vocabulary", &Data::userVocabulary);
    visit("text_snippets", &Data::textSnippets);
    visit("desktop_onboarding_completed", &Data::desktopOnboardingCompleted);
    visit("push_to_talk_shortcuts", &Data::pushToTalkShortcuts);
    visit("desktop_dictation_sounds_enabled", &Data::desktopDictationSoundsEnabled);
    visit("desktop_pill_location", &Data::desktopPillLocation);
    visit("desktop_microphone_ids", &Data::desktopMicrophoneIds);
    visit("soap_section_settings", &Data::soapSectionSettings);
    visit("createdAt", &Data::createdAt, FieldRole::readOnly);
    visit("updatedAt", &Data::updatedAt, FieldRole::readOnly);
}

UserSettingsEntity::UserSettingsEntity(QString owner, Fields fields) : _d{std::move(fields), std::move(owner), {}, {}}
{
}

QString UserSettingsEntity::owner() const { return requireField(_d.owner); }

const ModelTypeToken<UserSettingsEntity> &UserSettingsEntity::getInstanceType() const
{
    return UserSettingsEntityModelType;
}

QV_RECORD_COMMON_MEMBERS(UserSettingsEntity)

Json UserSettingsEntityModelIdentifier::serializeAsMap() const
{
    return Json{{"owner", toStd(_owner)}};
}

QString UserSettingsEntityModelIdentifier::toString() const
{
    return QStringLiteral("UserSettingsEntityModelIdentifier(owner: ") + _owner + QLatin1Char(')');
}

size_t qHash(const UserSettingsEntityModelIdentifier &value, size_t seed) noexcept
{
    return qHash(value.owner(), seed);
}

} // namespace qv

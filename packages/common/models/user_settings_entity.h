#pragma once

#include "packages/common/models/enumerations.h"
#include "packages/common/models/record_fwd.h"
#include "packages/common/models/keyterm.h"
#include "packages/common/models/model_type.h"
#include "packages/common/models/push_to_talk_shortcuts.h"
#include "packages/common/models/report_settings_entities.h"
#include "packages/common/models/text_snippet_entry.h"
#include "runtime/values/date_time.h"

#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// The one settings record per user, keyed by its owner (the identity subject).
class UserSettingsEntity {
public:
    static constexpr const char *typeName = "UserSettingsEntity";

    // Field names for query filters.
    static constexpr QLatin1StringView OWNER{"owner"};
    static constexpr QLatin1StringView OUTPUT_LANGUAGE{"output_language"};
    static constexpr QLatin1StringView DEFAULT_REPORT_TEMPLATE_ID{"default_report_template_id"};
    static constexpr QLatin1StringView USEFUL_USER_INSIGHTS{"useful_user_insights"};
    static constexpr QLatin1StringView NAME{"name"};
    static constexpr QLatin1StringView SPECIALITY{"speciality"};
    static constexpr QLatin1StringView ADDITIONAL_CERTIFICATIONS{"additional_certifications"};
    static constexpr QLatin1StringView ORGANIZATION{"organization"};
    static constexpr QLatin1StringView HAS_OPTED_OUT_OF_ONBOARDING{"has_opted_out_of_onboarding"};
    static constexpr QLatin1StringView DESKTOP_ONBOARDING_COMPLETED{"desktop_onboarding_completed"};
    static constexpr QLatin1StringView DESKTOP_DICTATION_SOUNDS_ENABLED{"desktop_dictation_sounds_enabled"};
    static constexpr QLatin1StringView DESKTOP_PILL_LOCATION{"desktop_pill_location"};
    static constexpr QLatin1StringView DESKTOP_MICROPHONE_IDS{"desktop_microphone_ids"};

    // Every field but the owner and the back end's timestamps; absent ones are not
    // sent in partial updates.
    struct Fields {
        std::optional<LanguageEntity> outputLanguage{};
        std::optional<QString> defaultReportTemplateId{};
        std::optional<QList<ReportTemplateSettingsEntity>> soapTemplates{};
        std::optional<QList<ResponsePreferencesEntity>> assistantResponsePreferences{};
        std::optional<QStringList> usefulUserInsights{};
        std::optional<QString> name{};
        std::optional<QString> speciality{};
        std::optional<QString> additionalCertifications{};
        std::optional<QString> organization{};
        std::optional<bool> hasOptedOutOfOnboarding{};
        std::optional<QList<Keyterm>> userVocabulary{};
        std::optional<QList<TextSnippetEntry>> textSnippets{};
        std::optional<bool> desktopOnboardingCompleted{};
        std::optional<PushToTalkShortcuts> pushToTalkShortcuts{};
        std::optional<bool> desktopDictationSoundsEnabled{};
        // The name of a DictationIndicatorLocation: "left", "right" or "bottom".
        std::optional<QString> desktopPillLocation{};
        // Most recently chosen first.
        std::optional<QStringList> desktopMicrophoneIds{};
        std::optional<QList<ReportSectionSettingsEntity>> soapSectionSettings{};
    };
    UserSettingsEntity(QString owner, Fields fields);

    explicit UserSettingsEntity(QString owner) : UserSettingsEntity(std::move(owner), Fields{}) {}

    static UserSettingsEntity fromJson(const Json &json);
    Json toJson() const;
    const ModelTypeToken<UserSettingsEntity> &getInstanceType() const;

    // Raises RequiredFieldError when a record read without "owner" is asked for it.
    QString owner() const;
    // All optional fields at once, as read or built.
    const Fields &fields() const { return _d; }
    const std::optional<LanguageEntity> &outputLanguage() const { return _d.outputLanguage; }
    const std::optional<QString> &defaultReportTemplateId() const { return _d.defaultReportTemplateId; }
    const std::optional<QList<ReportTemplateSettingsEntity>> &soapTemplates() const { return _d.soapTemplates; }
    const std::optional<QList<ResponsePreferencesEntity>> &assistantResponsePreferences() const
    {
        return _d.assistantResponsePreferences;
    }
    const std::optional<QStringList> &usefulUserInsights() const { return _d.usefulUserInsights; }
    const std::optional<QString> &name() const { return _d.name; }
    const std::optional<QString> &speciality() const { return _d.speciality; }
    const std::optional<QString> &additionalCertifications() const { return _d.additionalCertifications; }
    const std::optional<QString> &organization() const { return _d.organization; }
    const std::optional<bool> &hasOptedOutOfOnboarding() const { return _d.hasOptedOutOfOnboarding; }
    const std::optional<QList<Keyterm>> &userVocabulary() const { return _d.userVocabulary; }
    const std::optional<QList<TextSnippetEntry>> &textSnippets() const { return _d.textSnippets; }
    const std::optional<bool> &desktopOnboardingCompleted() const { return _d.desktopOnboardingCompleted; }
    const std::optional<PushToTalkShortcuts> &pushToTalkShortcuts() const { return _d.pushToTalkShortcuts; }
    const std::optional<bool> &desktopDictationSoundsEnabled() const { return _d.desktopDictationSoundsEnabled; }
    const std::optional<QString> &desktopPillLocation() const { return _d.desktopPillLocation; }
    const std::optional<QStringList> &desktopMicrophoneIds() const { return _d.desktopMicrophoneIds; }
    const std::optional<QList<ReportSectionSettingsEntity>> &soapSectionSettings() const
    {
        return _d.soapSectionSettings;
    }
    const std::optional<DateTime> &createdAt() const { return _d.createdAt; }
    const std::optional<DateTime> &updatedAt() const { return _d.updatedAt; }

    QString toString() const;
    // Equality and hash leave out createdAt and updatedAt.
    size_t hashCode() const;
    friend bool operator==(const UserSettingsEntity &a, const UserSettingsEntity &b);

private:
    friend struct records::RecordAccess;
    struct Data : Fields {
        std::optional<QString> owner;
        std::optional<DateTime> createdAt;
        std::optional<DateTime> updatedAt;
    };
    UserSettingsEntity() = default;
    template <typename Visit>
    static void visitFields(Visit &&visit);

    Data _d;
};

size_t qHash(const UserSettingsEntity &value, size_t seed = 0) noexcept;

inline const ModelTypeToken<UserSettingsEntity> UserSettingsEntityModelType;

// The key of a settings record: {"owner": owner} as the variables of a get-by-key query.
class UserSettingsEntityModelIdentifier {
public:
    explicit UserSettingsEntityModelIdentifier(QString owner) : _owner(std::move(owner)) {}

    const QString &owner() const { return _owner; }
    Json serializeAsMap() const;
    QString toString() const;

    friend bool operator==(const UserSettingsEntityModelIdentifier &, const UserSettingsEntityModelIdentifier &) = default;

private:
    QString _owner;
};

size_t qHash(const UserSettingsEntityModelIdentifier &value, size_t seed = 0) noexcept;

} // namespace qv

#include "user_settings.h"

#include "packages/common/models/model_errors.h"
#include "packages/common/models/record_fields.h"
#include "packages/common/models/user_settings_entity.h"
#include "runtime/core/error_reporter.h"

#include <exception>

namespace qv {

UserSettings UserSettings::fromUserSettingsEntity(const UserSettingsEntity &entity, ErrorReporter &reporter)
{
    std::optional<QList<TextSnippet>> snippets;
    if (const auto &entries = entity.textSnippets()) {
        std::exception_ptr firstSkipped;
        snippets.emplace();
        snippets->reserve(entries->size());
        for (const TextSnippetEntry &entry : *entries) {
            try {
                snippets->append(TextSnippet::fromEntry(entry));
            } catch (const RequiredFieldError &) {
                if (!firstSkipped) {
                    firstSkipped = std::current_exception();
                }
            }
        }
        if (firstSkipped) {
            reporter.captureHandledError(firstSkipped, QStringLiteral("UserSettings"));
        }
    }

    // A vocabulary entry without its term would fail every later reader of the terms
    // (the key terms of each dictation among them), so it is left out here as well.
    std::optional<QList<Keyterm>> vocabulary;
    if (const auto &entries = entity.userVocabulary()) {
        std::exception_ptr firstSkipped;
        vocabulary.emplace();
        vocabulary->reserve(entries->size());
        for (const Keyterm &entry : *entries) {
            try {
                entry.term();
                vocabulary->append(entry);
            } catch (const RequiredFieldError &) {
                if (!firstSkipped) {
                    firstSkipped = std::current_exception();
                }
            }
        }
        if (firstSkipped) {
            reporter.captureHandledError(firstSkipped, QStringLiteral("UserSettings"));
        }
    }

    return UserSettings{
        .outputLanguage = entity.outputLanguage().value_or(LanguageEntity::de_CH),
        .defaultReportTemplateId = entity.defaultReportTemplateId(),
        .name = entity.name(),
        .speciality = entity.speciality(),
        .additionalCertifications = entity.additionalCertifications(),
        .organization = entity.organization(),
        .hasOptedOutOfOnboarding = entity.hasOptedOutOfOnboarding(),
        .userVocabulary = std::move(vocabulary),
        .textSnippets = std::move(snippets),
        .desktopOnboardingCompleted = entity.desktopOnboardingCompleted(),
        .pushToTalkShortcuts = entity.pushToTalkShortcuts(),
        .desktopDictationSoundsEnabled = entity.desktopDictationSoundsEnabled(),
        .desktopPillLocation = entity.desktopPillLocation(),
        .desktopMicrophoneIds = entity.desktopMicrophoneIds(),
    };
}

Json UserSettings::toJson() const
{
    using records::writeValue;
    Json snippets = nullptr;
    if (textSnippets) {
        snippets = Json::array();
        for (const TextSnippet &snippet : *textSnippets) {
            snippets.push_back(snippet.toJson());
        }
    }
    return Json{
        {"output_language", writeValue(outputLanguage)},
        {"default_report_template_id", writeValue(defaultReportTemplateId)},
        {"name", writeValue(name)},
        {"speciality", writeValue(speciality)},
        {"additional_certifications", writeValue(additionalCertifications)},
        {"organization", writeValue(organization)},
        {"has_opted_out_of_onboarding", writeValue(hasOptedOutOfOnboarding)},
        {"user_vocabulary", writeValue(userVocabulary)},
        {"text_snippets", std::move(snippets)},
        {"desktop_onboarding_completed", writeValue(desktopOnboardingCompleted)},
        {"push_to_talk_shortcuts", writeValue(pushToTalkShortcuts)},
        {"desktop_dictation_sounds_enabled", writeValue(desktopDictationSoundsEnabled)},
        {"desktop_pill_location", writeValue(desktopPillLocation)},
        {"desktop_microphone_ids", writeValue(desktopMicrophoneIds)},
    };
}

size_t qHash(const UserSettings &value, size_t seed) noexcept
{
    using records::hashOf;
    size_t h = seed;
    h = hashOf(value.outputLanguage, h);
    h = hashOf(value.defaultReportTemplateId, h);
    h = hashOf(value.name, h);
    h = hashOf(value.speciality, h);
    h = hashOf(value.additionalCertifications, h);
    h = hashOf(value.organization, h);
    h = hashOf(value.hasOptedOutOfOnboarding, h);
    h = hashOf(value.userVocabulary, h);
    h = value.textSnippets ? qHashRange(value.textSnippets->begin(), value.textSnippets->end(), h) : hashOf(std::optional<bool>(), h);
    h = hashOf(value.desktopOnboardingCompleted, h);
    h = hashOf(value.pushToTalkShortcuts, h);
    h = hashOf(value.desktopDictationSoundsEnabled, h);
    h = hashOf(value.desktopPillLocation, h);
    h = hashOf(value.desktopMicrophoneIds, h);
    return h;
}

} // namespace qv

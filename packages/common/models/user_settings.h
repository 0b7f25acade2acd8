#pragma once

#include "packages/common/models/enumerations.h"
#include "packages/common/models/json_fwd.h"
#include "packages/common/models/keyterm.h"
#include "packages/common/models/push_to_talk_shortcuts.h"
#include "packages/common/models/text_snippet.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

class ErrorReporter;
class UserSettingsEntity;

// The app's copy of the signed-in user's settings record. Only the output language has
// a default; every other field stays absent when the record lacks it.
struct UserSettings {
    LanguageEntity outputLanguage = LanguageEntity::de_CH;
    std::optional<QString> defaultReportTemplateId{};
    std::optional<QString> name{};
    std::optional<QString> speciality{};
    std::optional<QString> additionalCertifications{};
    std::optional<QString> organization{};
    std::optional<bool> hasOptedOutOfOnboarding{};
    std::optional<QList<Keyterm>> userVocabulary{};
    std::optional<QList<TextSnippet>> textSnippets{};
    std::optional<bool> desktopOnboardingCompleted{};
    std::optional<PushToTalkShortcuts> pushToTalkShortcuts{};
    std::optional<bool> desktopDictationSoundsEnabled{};
    // The name of a DictationIndicatorLocation: "left", "right" or "bottom".
    std::optional<QString> desktopPillLocation{};
    // Input-device ids, the most recently chosen first.
    std::optional<QStringList> desktopMicrophoneIds{};

    // A stored snippet without trigger or text, and a vocabulary entry without its term,
    // are left out (each kind reported once to `reporter`) so one damaged entry cannot
    // keep the user's settings from loading.
    static UserSettings fromUserSettingsEntity(const UserSettingsEntity &entity, ErrorReporter &reporter);

    // The fourteen fields under the record's JSON keys, in order, absent ones as null.
    Json toJson() const;

    friend bool operator==(const UserSettings &, const UserSettings &) = default;
};

size_t qHash(const UserSettings &value, size_t seed = 0) noexcept;

} // namespace qv

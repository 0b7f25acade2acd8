#pragma once

#include "packages/common/features/dictation/key_combo.h"
#include "packages/common/models/keyterm.h"
#include "packages/common/models/push_to_talk_shortcuts.h"
#include "packages/common/models/report_settings_entities.h"
#include "packages/common/models/text_snippet.h"
#include "packages/common/models/user_attribute_definition.h"
#include "packages/common/models/user_settings.h"
#include "packages/common/models/user_settings_entity.h"
#include "packages/common/services_graphql/entity_graphql_service.h"
#include "runtime/async/stream.h"
#include "runtime/core/error.h"
#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

// The identity subject of the signed-in user (the owner key of per-user records); an
// empty text when nobody is signed in. Its failures reach the caller unchanged.
using CurrentUserIdProvider = std::function<QCoro::Task<QString>()>;

// updateCustomUserAttribute was given an attribute that the settings record does not
// keep (one managed by the identity provider, say).
class UnknownUserAttributeError : public Error {
public:
    explicit UnknownUserAttributeError(const QString &key);
};

// What updateUserSettings writes besides the owner. Fields left absent are not sent, so
// they keep their stored values; no field can be cleared this way.
struct UserSettingsUpdate {
    std::optional<bool> desktopDictationSoundsEnabled{};
    std::optional<QStringList> desktopMicrophoneIds{};
    std::optional<bool> desktopOnboardingCompleted{};
    std::optional<QString> desktopPillLocation{};
    std::optional<LanguageEntity> outputLanguage{};
    std::optional<PushToTalkShortcuts> pushToTalkShortcuts{};
};

// The app's only reader and writer of the signed-in user's settings record (one per
// user, keyed by its owner). It creates the record with defaults when first needed,
// writes partial updates, keeps the settings of the last refresh or updateUserSettings
// for synchronous readers, and turns the back end's change events into fresh reads.
// One per signed-in session; it holds no subscription and needs no disposal.
//
// Hold it in a std::shared_ptr (create()): a call still running when the session ends
// keeps the repository until it is done.
class UserSettingsRepository : public std::enable_shared_from_this<UserSettingsRepository> {
public:
    // The client's slot in the record's push-to-talk combinations.
    static constexpr const char *_shortcutField = "macos";

    // `defaultCombo` is what a stored empty combination stands for. Failures that refresh
    // swallows go to `errors`, as do damaged entries that a conversion skips.
    static std::shared_ptr<UserSettingsRepository> create(EntityGraphQLService<UserSettingsEntity> records,
                                                          CurrentUserIdProvider currentUserId, KeyCombo defaultCombo,
                                                          std::weak_ptr<ErrorReporter> errors);

    UserSettingsRepository(const UserSettingsRepository &) = delete;
    UserSettingsRepository &operator=(const UserSettingsRepository &) = delete;

    // The settings, or nothing when the user has no record (also when the back end
    // answers "Resource not found"). Leaves the cache alone.
    QCoro::Task<std::optional<UserSettings>> getUserSettings();
    // The settings, creating the default record when the user has none.
    QCoro::Task<UserSettings> getUserSettingsOrDefault();
    // Creates {owner, output language de_CH, the given template id, preferences and
    // insights} and gives the record as stored.
    QCoro::Task<UserSettings> createUserSettings(QString defaultReportTemplateId,
                                                 QList<ResponsePreferencesEntity> preferences, QStringList insights);

    // Reads (creating the record when needed) into the cache. Never fails: a failure is
    // reported, the cache keeps its value and nothing is returned.
    QCoro::Task<std::optional<UserSettings>> refresh();
    // The settings of the last successful refresh or updateUserSettings.
    const std::optional<UserSettings> &cachedSettings() const { return _cachedSettings; }

    // Writes the owner and the given fields (without looking for the record first); the
    // result replaces the cache.
    QCoro::Task<UserSettings> updateUserSettings(UserSettingsUpdate update);
    // Refreshes, then writes every slot of the stored combinations with "macos" replaced
    // by `combo`. StateError "The user settings could not be loaded." when the refresh
    // gives nothing.
    QCoro::Task<void> savePushToTalkShortcut(KeyCombo combo);
    // The cached "macos" combination; nothing before the first refresh or when none is
    // stored. A stored empty text is the default combination.
    std::optional<KeyCombo> pushToTalkShortcut() const;

    // These three create the default record first when the user has none, and leave the
    // cache alone.
    QCoro::Task<UserSettings> updateUserVocabulary(QList<Keyterm> vocabulary);
    QCoro::Task<UserSettings> updateTextSnippets(QList<TextSnippet> snippets);
    // Stores `value` under the definition's key, which is the record's field name;
    // UnknownUserAttributeError for a key that is no text field of the record.
    QCoro::Task<UserSettings> updateCustomUserAttribute(const UserAttributeDefinition &definition, QString value);
    // The record's non-empty personal data; empty for a user without record (none is made).
    QCoro::Task<UserAttributeValues> fetchCustomUserAttributes();

    // Each change event of the record becomes a fresh read, one at a time in arrival
    // order: the current settings, or nothing when the record is gone. A failed read is
    // an error event; later events are still read. The subscription runs while the
    // stream is listened to; the reads leave the cache alone. A new stream per call.
    Stream<std::optional<UserSettings>> subscribeOnUpdate() const;
    Stream<std::optional<UserSettings>> subscribeOnCreate() const;

    // The default record's writing preferences: one empty entry per report section.
    static QList<ResponsePreferencesEntity> defaultResponsePreferences();

private:
    UserSettingsRepository(EntityGraphQLService<UserSettingsEntity> records, CurrentUserIdProvider currentUserId,
                           KeyCombo defaultCombo, std::weak_ptr<ErrorReporter> errors);

    QCoro::Task<QString> _owner();
    QCoro::Task<std::optional<UserSettingsEntity>> _getUserSettingsEntity();
    QCoro::Task<UserSettings> _initDefaultUserSettings();
    // Writes the owner plus `fields` and gives the stored record's settings.
    QCoro::Task<UserSettings> _update(UserSettingsEntity::Fields fields);
    UserSettings _convert(const UserSettingsEntity &entity) const;
    Stream<std::optional<UserSettings>> _readOnEach(Stream<cloud::GraphQLResponse<UserSettingsEntity>> events) const;

    const EntityGraphQLService<UserSettingsEntity> _records;
    const CurrentUserIdProvider _currentUserId;
    const KeyCombo _defaultCombo;
    const std::weak_ptr<ErrorReporter> _errors;
    std::optional<UserSettings> _cachedSettings;
};

} // namespace qv

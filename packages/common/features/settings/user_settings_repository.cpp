#include "packages/common/features/settings/user_settings_repository.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/common/models/report_template_data.h"
#include "runtime/async/spawn.h"
#include "runtime/async/state_error.h"
#include "runtime/core/error.h"
#include "runtime/core/json.h"

#include <QDebug>

#include <deque>

namespace qv {

namespace {

const QString kOrigin = QStringLiteral("UserSettingsRepository");

// Hands what a conversion skips to a reporter that may already be gone.
class WeakReporter final : public ErrorReporter {
public:
    explicit WeakReporter(std::weak_ptr<ErrorReporter> errors) : _errors(std::move(errors)) {}
    void captureHandledError(std::exception_ptr error, const QString &origin) override
    {
        reportHandledError(_errors, error, origin);
    }

private:
    std::weak_ptr<ErrorReporter> _errors;
};

bool isResourceNotFound(const std::exception &error)
{
    return QString::fromUtf8(error.what()).contains(QLatin1StringView("Resource not found"));
}

void debugLog(const QString &line)
{
    qDebug().noquote() << QStringLiteral("[UserSettingsRepository]") << line;
}

// Reads the settings again for every change event, one read at a time, in arrival order.
// The stream's hooks own it and it adds through a weak emitter; while someone listens it
// also holds the stream (listeners do not), and lets go when the last one leaves.
class ReadOnEach : public std::enable_shared_from_this<ReadOnEach> {
public:
    using Read = std::function<QCoro::Task<std::optional<UserSettings>>()>;

    ReadOnEach(Stream<cloud::GraphQLResponse<UserSettingsEntity>> events, Read read, std::weak_ptr<ErrorReporter> errors)
        : _events(std::move(events)), _read(std::move(read)), _errors(std::move(errors))
    {
    }

    static Stream<std::optional<UserSettings>> open(std::shared_ptr<ReadOnEach> self)
    {
        auto output = StreamController<std::optional<UserSettings>>::single(Delivery::Async, self->_errors);
        self->_output = output.emitter();
        output.setOnFirstListener([self] { self->start(); });
        output.setOnLastListenerGone([self] { self->stop(); });
        return std::move(output).release();
    }

private:
    using Weak = std::weak_ptr<ReadOnEach>;

    void start()
    {
        _listened = _output.stream();
        const Weak weak = weak_from_this();
        _subscription = _events.listen(
            [weak](const cloud::GraphQLResponse<UserSettingsEntity> &) {
                // What the event carries is not used: it only says that something changed.
                if (auto self = weak.lock()) {
                    self->_queue.push_back(Item{Kind::read, nullptr});
                    self->pump();
                }
            },
            [weak](std::exception_ptr error) {
                if (auto self = weak.lock()) {
                    self->_queue.push_back(Item{Kind::error, error});
                    self->pump();
                }
            },
            [weak] {
                if (auto self = weak.lock()) {
                    self->_queue.push_back(Item{Kind::done, nullptr});
                    self->pump();
                }
            });
    }

    void stop()
    {
        _stopped = true;
        _queue.clear();
        _subscription.cancel();
        _listened.reset();
    }

    void pump()
    {
        if (_running || _stopped || _queue.empty()) {
            return;
        }
        _running = true;
        spawn(drain(shared_from_this()), _errors, kOrigin);
    }

    static QCoro::Task<void> drain(std::shared_ptr<ReadOnEach> self)
    {
        while (!self->_stopped && !self->_queue.empty()) {
            const Item item = self->_queue.front();
            self->_queue.pop_front();
            switch (item.kind) {
            case Kind::read: {
                std::optional<UserSettings> settings;
                std::exception_ptr failure;
                try {
                    QCoro::Task<std::optional<UserSettings>> reading = self->_read();
                    settings = co_await std::move(reading);
                } catch (...) {
                    failure = std::current_exception();
                }
                if (self->_stopped) {
                    break;
                }
                if (failure) {
                    self->_output.addError(failure);
                } else {
                    self->_output.add(std::move(settings));
                }
                break;
            }
            case Kind::error:
                self->_output.addError(item.error);
                break;
            case Kind::done:
                self->_output.close();
                self->stop();
                break;
            }
        }
        self->_running = false;
    }

    enum class Kind { read, error, done };
    struct Item {
        Kind kind;
        std::exception_ptr error;
    };

    Stream<cloud::GraphQLResponse<UserSettingsEntity>> _events;
    Read _read;
    std::weak_ptr<ErrorReporter> _errors;
    StreamEmitter<std::optional<UserSettings>> _output;
    std::optional<Stream<std::optional<UserSettings>>> _listened;
    StreamSubscription _subscription;
    std::deque<Item> _queue;
    bool _running = false;
    bool _stopped = false;
};

} // namespace

UnknownUserAttributeError::UnknownUserAttributeError(const QString &key)
    : Error(QStringLiteral("The settings record keeps no attribute \"%1\".").arg(key).toStdString())
{
}

std::shared_ptr<UserSettingsRepository> UserSettingsRepository::create(EntityGraphQLService<UserSettingsEntity> records,
                                                                       CurrentUserIdProvider currentUserId,
                                                                       KeyCombo defaultCombo,
                                                                       std::weak_ptr<ErrorReporter> errors)
{
    return std::shared_ptr<UserSettingsRepository>(new UserSettingsRepository(
        std::move(records), std::move(currentUserId), std::move(defaultCombo), std::move(errors)));
}

UserSettingsRepository::UserSettingsRepository(EntityGraphQLService<UserSettingsEntity> records,
                                               CurrentUserIdProvider currentUserId, KeyCombo defaultCombo,
                                               std::weak_ptr<ErrorReporter> errors)
    : _records(std::move(records)), _currentUserId(std::move(currentUserId)), _defaultCombo(std::move(defaultCombo)),
      _errors(std::move(errors))
{
}

QList<ResponsePreferencesEntity> UserSettingsRepository::defaultResponsePreferences()
{
    QList<ResponsePreferencesEntity> preferences;
    for (std::size_t i = 0; i < EnumNames<ReportSectionTemplateCodeEntity>::names.size(); ++i) {
        preferences.append(ResponsePreferencesEntity({.sectionTemplateCode = ReportSectionTemplateCodeEntity(i),
                                                      .writingPreferences = QStringList()}));
    }
    return preferences;
}

UserSettings UserSettingsRepository::_convert(const UserSettingsEntity &entity) const
{
    WeakReporter reporter(_errors);
    return UserSettings::fromUserSettingsEntity(entity, reporter);
}

// Every coroutine below holds the repository first: the session may end while it waits.

QCoro::Task<QString> UserSettingsRepository::_owner()
{
    const auto self = shared_from_this();
    QCoro::Task<QString> asking = self->_currentUserId();
    const QString owner = co_await std::move(asking);
    if (owner.isEmpty()) {
        throw cloud::ApiOperationException(QStringLiteral("No authenticated user found"));
    }
    co_return owner;
}

QCoro::Task<std::optional<UserSettingsEntity>> UserSettingsRepository::_getUserSettingsEntity()
{
    const auto self = shared_from_this();
    const QString owner = co_await self->_owner();
    std::optional<UserSettingsEntity> record;
    try {
        const UserSettingsEntityModelIdentifier key(owner);
        record = co_await self->_records.get(key);
    } catch (const Error &error) {
        // Only the app's own (recoverable) failures can mean "no record"; a programming
        // error is never taken for one.
        if (!isResourceNotFound(error)) {
            throw;
        }
    }
    co_return record;
}

QCoro::Task<std::optional<UserSettings>> UserSettingsRepository::getUserSettings()
{
    const auto self = shared_from_this();
    const std::optional<UserSettingsEntity> record = co_await self->_getUserSettingsEntity();
    std::optional<UserSettings> settings;
    if (record) {
        settings = self->_convert(*record);
    }
    co_return settings;
}

QCoro::Task<UserSettings> UserSettingsRepository::getUserSettingsOrDefault()
{
    const auto self = shared_from_this();
    std::optional<UserSettings> settings = co_await self->getUserSettings();
    if (!settings) {
        settings = co_await self->_initDefaultUserSettings();
    }
    const UserSettings result = *settings;
    co_return result;
}

QCoro::Task<UserSettings> UserSettingsRepository::_initDefaultUserSettings()
{
    const auto self = shared_from_this();
    QCoro::Task<UserSettings> creating = self->createUserSettings(
        QString(ReportTemplateData::kSoapDefaultTemplateId), defaultResponsePreferences(), QStringList());
    const UserSettings created = co_await std::move(creating);
    co_return created;
}

QCoro::Task<UserSettings> UserSettingsRepository::createUserSettings(QString defaultReportTemplateId,
                                                                     QList<ResponsePreferencesEntity> preferences,
                                                                     QStringList insights)
{
    const auto self = shared_from_this();
    const QString owner = co_await self->_owner();
    UserSettingsEntity::Fields fields;
    fields.outputLanguage = LanguageEntity::de_CH;
    fields.assistantResponsePreferences = std::move(preferences);
    fields.usefulUserInsights = std::move(insights);
    fields.defaultReportTemplateId = std::move(defaultReportTemplateId);
    UserSettingsEntity record(owner, std::move(fields));
    const UserSettingsEntity created = co_await self->_records.create(std::move(record));
    const UserSettings settings = self->_convert(created);
    co_return settings;
}

QCoro::Task<std::optional<UserSettings>> UserSettingsRepository::refresh()
{
    const auto self = shared_from_this();
    std::optional<UserSettings> settings;
    try {
        settings = co_await self->getUserSettingsOrDefault();
        self->_cachedSettings = settings;
    } catch (...) {
        reportHandledError(self->_errors, std::current_exception(), kOrigin);
        settings.reset();
    }
    co_return settings;
}

QCoro::Task<UserSettings> UserSettingsRepository::_update(UserSettingsEntity::Fields fields)
{
    const auto self = shared_from_this();
    const QString owner = co_await self->_owner();
    UserSettingsEntity record(owner, std::move(fields));
    const UserSettingsEntity updated = co_await self->_records.update(std::move(record));
    const UserSettings settings = self->_convert(updated);
    co_return settings;
}

QCoro::Task<UserSettings> UserSettingsRepository::updateUserSettings(UserSettingsUpdate update)
{
    const auto self = shared_from_this();
    UserSettingsEntity::Fields fields;
    fields.outputLanguage = update.outputLanguage;
    fields.desktopOnboardingCompleted = update.desktopOnboardingCompleted;
    fields.pushToTalkShortcuts = std::move(update.pushToTalkShortcuts);
    fields.desktopDictationSoundsEnabled = update.desktopDictationSoundsEnabled;
    fields.desktopPillLocation = std::move(update.desktopPillLocation);
    fields.desktopMicrophoneIds = std::move(update.desktopMicrophoneIds);
    const UserSettings settings = co_await self->_update(std::move(fields));
    self->_cachedSettings = settings;
    co_return settings;
}

QCoro::Task<void> UserSettingsRepository::savePushToTalkShortcut(KeyCombo combo)
{
    const auto self = shared_from_this();
    const std::optional<UserSettings> settings = co_await self->refresh();
    if (!settings) {
        throw StateError("The user settings could not be loaded.");
    }
    Json shortcutSlots = Json::object();
    if (settings->pushToTalkShortcuts) {
        shortcutSlots = settings->pushToTalkShortcuts->toJson();
    }
    shortcutSlots[_shortcutField] = toStd(combo.serialize());
    UserSettingsUpdate update;
    update.pushToTalkShortcuts = PushToTalkShortcuts::fromJson(shortcutSlots);
    co_await self->updateUserSettings(std::move(update));
}

std::optional<KeyCombo> UserSettingsRepository::pushToTalkShortcut() const
{
    if (!_cachedSettings || !_cachedSettings->pushToTalkShortcuts) {
        return std::nullopt;
    }
    const Json shortcutSlots = _cachedSettings->pushToTalkShortcuts->toJson();
    const auto slot = shortcutSlots.find(_shortcutField);
    if (slot == shortcutSlots.end() || !slot->is_string()) {
        return std::nullopt;
    }
    return KeyCombo::deserialize(fromStd(slot->get_ref<const std::string &>()), _defaultCombo);
}

QCoro::Task<UserSettings> UserSettingsRepository::updateUserVocabulary(QList<Keyterm> vocabulary)
{
    const auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await self->getUserSettingsOrDefault();
        UserSettingsEntity::Fields fields;
        fields.userVocabulary = std::move(vocabulary);
        const UserSettings settings = co_await self->_update(std::move(fields));
        co_return settings;
    } catch (...) {
        failure = std::current_exception();
    }
    debugLog(QStringLiteral("Error updating user vocabulary: ") + describeError(failure));
    std::rethrow_exception(failure);
}

QCoro::Task<UserSettings> UserSettingsRepository::updateTextSnippets(QList<TextSnippet> snippets)
{
    const auto self = shared_from_this();
    co_await self->getUserSettingsOrDefault();
    UserSettingsEntity::Fields fields;
    fields.textSnippets.emplace();
    for (const TextSnippet &snippet : snippets) {
        fields.textSnippets->append(snippet.toEntry());
    }
    const UserSettings settings = co_await self->_update(std::move(fields));
    co_return settings;
}

QCoro::Task<UserSettings> UserSettingsRepository::updateCustomUserAttribute(const UserAttributeDefinition &definition,
                                                                            QString value)
{
    const auto self = shared_from_this();
    // Copied before the first wait: the caller's definition need not outlive the call.
    const QString key = definition.key;
    std::exception_ptr failure;
    try {
        co_await self->getUserSettingsOrDefault();
        const QString owner = co_await self->_owner();
        // The record's own reader turns the key into its field, so the key must be the
        // field's JSON name.
        const Json map{{"owner", toStd(owner)}, {toStd(key), toStd(value)}};
        const UserSettingsEntity record = UserSettingsEntity::fromJson(map);
        // A key the record has no text field for would be dropped by the reader, and the
        // write would "succeed" without storing anything.
        if (record.toJson().value(toStd(key), Json()) != map[toStd(key)]) {
            throw UnknownUserAttributeError(key);
        }
        const UserSettingsEntity updated = co_await self->_records.update(record);
        const UserSettings settings = self->_convert(updated);
        debugLog(QStringLiteral("Successfully updated custom user attribute: ") + key);
        co_return settings;
    } catch (...) {
        failure = std::current_exception();
    }
    debugLog(QStringLiteral("Error updating custom user attribute: ") + describeError(failure));
    std::rethrow_exception(failure);
}

QCoro::Task<UserAttributeValues> UserSettingsRepository::fetchCustomUserAttributes()
{
    const auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        const std::optional<UserSettings> settings = co_await self->getUserSettings();
        UserAttributeValues values;
        if (settings) {
            values = userAttributeValuesFromSettings(*settings);
        }
        co_return values;
    } catch (...) {
        failure = std::current_exception();
    }
    debugLog(QStringLiteral("Error fetching custom user attributes: ") + describeError(failure));
    std::rethrow_exception(failure);
}

Stream<std::optional<UserSettings>> UserSettingsRepository::subscribeOnUpdate() const
{
    return _readOnEach(_records.subscribeOnUpdate());
}

Stream<std::optional<UserSettings>> UserSettingsRepository::subscribeOnCreate() const
{
    return _readOnEach(_records.subscribeOnCreate());
}

Stream<std::optional<UserSettings>>
UserSettingsRepository::_readOnEach(Stream<cloud::GraphQLResponse<UserSettingsEntity>> events) const
{
    // The stream holds the repository weakly: a listener left behind by an ended session
    // gets error events, not a session kept alive.
    const std::weak_ptr<UserSettingsRepository> weak =
        std::const_pointer_cast<UserSettingsRepository>(shared_from_this());
    ReadOnEach::Read read = [weak]() -> QCoro::Task<std::optional<UserSettings>> {
        auto self = weak.lock();
        if (!self) {
            throw StateError("The user settings repository is gone.");
        }
        return self->getUserSettings();
    };
    return ReadOnEach::open(std::make_shared<ReadOnEach>(std::move(events), std::move(read), _errors));
}

} // namespace qv

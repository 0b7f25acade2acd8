/*
 * Keeps the report settings shown in the interface: output language, vocabulary, default template
 * and the template lists. Construction starts a coroutine that loads the settings and afterwards
 * subscribes to settings changes and to the custom templates; each event is turned into a set of
 * changes, applied to a copy of the current state and emitted. The coroutines and listeners hold a
 * weak pointer to _alive and test it before touching the object, which may be gone when they
 * resume.
 */
#include "apps/desktop/features/settings/report/report_settings_cubit.h"

#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/localization/generated/translations.h"
#include "runtime/async/spawn.h"
#include "runtime/core/error_reporter.h"

#include <QDebug>

namespace qv {

namespace {

void developerLog(const QString &line)
{
    qDebug().noquote() << QStringLiteral("[ReportSettingsCubit]") << line;
}

// The record holds personal data (name, organisation, vocabulary): the log gets which
// fields are set, never their values.
QString describeFields(const UserSettings &settings)
{
    // The output language is not optional, so it is listed every time. A record with a name and a
    // vocabulary gives "fields [outputLanguage, name, userVocabulary]".
    QStringList set{QStringLiteral("outputLanguage")};
    const auto note = [&set](bool present, const char *name) {
        if (present) {
            set << QLatin1String(name);
        }
    };
    note(settings.defaultReportTemplateId.has_value(), "defaultReportTemplateId");
    note(settings.name.has_value(), "name");
    note(settings.userVocabulary.has_value(), "userVocabulary");
    return QStringLiteral("fields [%1]").arg(set.join(QStringLiteral(", ")));
}

} // namespace

// A field left empty in the changes keeps its present value: passing just fetchTemplatesStatus =
// running alters that status and leaves languages, lists and messages as they were.
ReportSettingsState ReportSettingsState::copyWith(const Changes &changes) const
{
    ReportSettingsState next = *this;
    next.fetchUserSettingsStatus = changes.fetchUserSettingsStatus.value_or(fetchUserSettingsStatus);
    next.fetchTemplatesStatus = changes.fetchTemplatesStatus.value_or(fetchTemplatesStatus);
    if (changes.outputLanguage) {
        next.outputLanguage = *changes.outputLanguage;
    }
    if (changes.userVocabulary) {
        next.userVocabulary = *changes.userVocabulary;
    }
    if (changes.defaultTemplateId) {
        next.defaultTemplateId = *changes.defaultTemplateId;
    }
    if (changes.templates) {
        next.templates = *changes.templates;
    }
    if (changes.settingsTemplates) {
        next.settingsTemplates = *changes.settingsTemplates;
    }
    if (changes.errorMessage) {
        next.errorMessage = *changes.errorMessage;
    }
    return next;
}

// The template store is created here by calling the factory, so the factory must be callable, and
// the store is disposed of in close.
ReportSettingsCubit::ReportSettingsCubit(std::shared_ptr<UserSettingsRepository> userSettings,
                                         TemplateStoreFactory templateStore, BuiltInTemplates builtIns, Texts texts,
                                         CubitObserver *observer)
    : Cubit<ReportSettingsState>(ReportSettingsState{}, observer), _userSettings(std::move(userSettings)),
      _templates(templateStore()), _builtIns(std::move(builtIns)), _texts(std::move(texts))
{
    // Not awaited: the holder is usable at once and shows the load through its status.
    spawn(_initialize(), std::weak_ptr<ErrorReporter>(), QStringLiteral("ReportSettingsCubit"));
}

// The listeners capture this, so they are cancelled here as well, for the case that the cubit is
// destroyed without close.
ReportSettingsCubit::~ReportSettingsCubit()
{
    _updates.cancel();
    _creates.cancel();
    _templateList.cancel();
}

// Subscribes only after the first load has ended, so that load cannot overwrite a newer update
// from a stream. _fetchUserSettings handles a failed load itself, and the subscriptions still
// follow; the error branch below is for what escapes it, such as an exception from _texts().
QCoro::Task<void> ReportSettingsCubit::_initialize()
{
    const std::weak_ptr<bool> alive = _alive;
    std::exception_ptr failure;
    try {
        co_await _fetchUserSettings();
        // The order of the tests matters: isClosed() reads the object, so it may be called only
        // once the local weak pointer has shown that the object still exists.
        if (alive.expired() || isClosed()) {
            co_return;
        }
        _initSubscriptions();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        co_return;
    }
    addError(failure);
    developerLog(QStringLiteral("ReportSettingsCubit initialization failed: ") + describeError(failure));
    if (!isClosed()) {
        emit(state().copyWith({.fetchUserSettingsStatus = AsyncCommandStatus::error,
                               .fetchTemplatesStatus = AsyncCommandStatus::error,
                               .errorMessage = QStringLiteral("Failed to initialize settings: ") + describeError(failure)}));
    }
}

// A missing vocabulary becomes an empty list, which replaces the earlier terms instead of keeping
// them. The status is set to completed too, so an update from a stream ends an earlier load error.
ReportSettingsState::Changes ReportSettingsCubit::_settingsChanges(const UserSettings &settings) const
{
    QStringList terms;
    for (const Keyterm &term : settings.userVocabulary.value_or(QList<Keyterm>())) {
        terms << term.term();
    }
    return {.fetchUserSettingsStatus = AsyncCommandStatus::completed,
            .outputLanguage = std::optional<LanguageEntity>(settings.outputLanguage),
            .userVocabulary = std::optional<QStringList>(terms),
            .defaultTemplateId = settings.defaultReportTemplateId};
}

QCoro::Task<void> ReportSettingsCubit::_fetchUserSettings()
{
    const std::weak_ptr<bool> alive = _alive;
    // A local share of the repository keeps it alive during the wait even if the cubit is
    // destroyed meanwhile.
    const std::shared_ptr<UserSettingsRepository> store = _userSettings;
    emit(state().copyWith({.fetchUserSettingsStatus = AsyncCommandStatus::running}));
    const Translations &t = _texts();
    // Built before the wait, so the Translations reference is not used after the coroutine
    // resumes, when the language may have changed.
    const QString loadFailed = t.common().settings().loading().failed().message(t.common().settings().title());
    std::exception_ptr failure;
    try {
        const UserSettings settings = co_await store->getUserSettingsOrDefault();
        if (alive.expired() || isClosed()) {
            co_return;
        }
        emit(state().copyWith(_settingsChanges(settings)));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired() || isClosed()) {
        co_return;
    }
    addError(failure);
    emit(state().copyWith({.fetchUserSettingsStatus = AsyncCommandStatus::error,
                           .errorMessage = loadFailed + QStringLiteral(": ") + describeError(failure)}));
    developerLog(QStringLiteral("Error loading settings: ") + describeError(failure));
}

// Updates and creations share one handler, since both deliver a whole settings record. A stream
// error is passed to addError and leaves the state alone. If setting up the template stream
// throws, the settings subscriptions made before it stay active.
void ReportSettingsCubit::_initSubscriptions()
{
    const std::weak_ptr<bool> alive = _alive;
    const auto onSettings = [this, alive](const std::optional<UserSettings> &settings) {
        if (!alive.expired()) {
            _handleSettingsUpdate(settings);
        }
    };
    const auto onError = [this, alive](std::exception_ptr error) {
        if (!alive.expired()) {
            addError(error);
        }
    };
    try {
        _updates = _userSettings->subscribeOnUpdate().listen(onSettings, onError);
        _creates = _userSettings->subscribeOnCreate().listen(onSettings, onError);
        developerLog(QStringLiteral("UserSettings subscriptions established"));
        _templateList = _templates->customTemplatesStream().listen(
            [this, alive](const ReportTemplateRepository::Templates &templates) {
                if (!alive.expired()) {
                    _handleTemplatesStreamUpdate(templates);
                }
            },
            onError);
        developerLog(QStringLiteral("ReportTemplate stream subscription established"));
    } catch (...) {
        addError(std::current_exception());
        developerLog(QStringLiteral("Error setting up subscriptions: ") + describeError(std::current_exception()));
    }
}

void ReportSettingsCubit::_handleSettingsUpdate(const std::optional<UserSettings> &settings)
{
    developerLog(QStringLiteral("Received UserSettings update notification"));
    // A notification without a record changes nothing: the last known settings stay in the state.
    if (!settings || isClosed()) {
        return;
    }
    developerLog(QStringLiteral("Updating settings from subscription: ") + describeFields(*settings));
    emit(state().copyWith(_settingsChanges(*settings)));
}

void ReportSettingsCubit::_handleTemplatesStreamUpdate(const ReportTemplateRepository::Templates &templates)
{
    developerLog(QStringLiteral("Received templates update from repository stream"));
    if (isClosed()) {
        return;
    }
    if (!templates) {
        // An empty optional means that there is no list yet, unlike an empty list. Only the status
        // changes, so the templates already shown remain.
        emit(state().copyWith({.fetchTemplatesStatus = AsyncCommandStatus::running}));
        return;
    }
    // Built-in templates come first in both lists. A custom one joins the finished list if it has
    // no status or is completed, and the full list in any case: two built-ins plus three custom
    // ones, with no status, completed and some other status, give four in templates and five in
    // settingsTemplates.
    QList<ReportTemplate> finished = _builtIns();
    QList<ReportTemplate> all = finished;
    for (const ReportTemplate &item : *templates) {
        if (!item.status || item.status == ProcessingStatusEnum::completed) {
            finished.append(item);
        }
        all.append(item);
    }
    emit(state().copyWith({.fetchTemplatesStatus = AsyncCommandStatus::completed,
                           .templates = std::optional<QList<ReportTemplate>>(finished),
                           .settingsTemplates = std::optional<QList<ReportTemplate>>(all)}));
}

// Emits the choice before storing it, so the interface reacts at once. If storing fails, the
// chosen language stays in the state and the error status and message are added.
QCoro::Task<void> ReportSettingsCubit::updateOutputLanguage(LanguageEntity language)
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<UserSettingsRepository> store = _userSettings;
    if (isClosed()) {
        co_return;
    }
    const ReportSettingsState chosen = state().copyWith({.outputLanguage = std::optional<LanguageEntity>(language)});
    const Translations &t = _texts();
    const QString updateFailed = t.common().settings().update().failed().message(t.common().settings().title());
    emit(chosen);
    std::exception_ptr failure;
    try {
        // Only the language is filled in, so the update carries no other setting.
        UserSettingsUpdate update;
        update.outputLanguage = language;
        co_await store->updateUserSettings(std::move(update));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || alive.expired()) {
        co_return;
    }
    addError(failure);
    if (!isClosed()) {
        emit(state().copyWith({.fetchUserSettingsStatus = AsyncCommandStatus::error, .errorMessage = updateFailed}));
    }
}

// The subscriptions are cancelled before the template store is disposed of, so that its shutdown
// does not reach the handlers, and the base class closes last. The destructor does not dispose of
// the store, so that depends on this call.
QCoro::Task<void> ReportSettingsCubit::close()
{
    _updates.cancel();
    _creates.cancel();
    _templateList.cancel();
    _templates->dispose();
    co_await Cubit<ReportSettingsState>::close();
}

} // namespace qv

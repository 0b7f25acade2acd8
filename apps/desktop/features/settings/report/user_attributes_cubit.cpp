/*
 * Loads, shows and saves the signed-in user's personal attributes through one state. Identity
 * values from the profile come first in the list and the settings record's values follow; a
 * read-only definition is refused on saving. A successful save ends in reset(), which closes the
 * form and loads both sources again, while a record update from elsewhere replaces the record's
 * part alone. The coroutines work on copies and check a weak `_alive` after waiting, before they
 * touch the cubit again.
 */
#include "apps/desktop/features/settings/report/user_attributes_cubit.h"

#include "packages/common/features/settings/user_settings_repository.h"
#include "runtime/async/spawn.h"
#include "runtime/core/error_reporter.h"

#include <QDebug>

namespace qv {

namespace {

void developerLog(const QString &line)
{
    qDebug().noquote() << QStringLiteral("[UserAttributesCubit]") << line;
}

// Null for a key without a definition. The pointer doubles as the attribute's identity, since
// valueOf() compares addresses.
const UserAttributeDefinition *definitionOf(const QString &key)
{
    return _userAttributeDefinitionsByKey().value(key, nullptr);
}

} // namespace

QCoro::Task<QList<std::pair<QString, QString>>> UserAttributesRepository::fetchUserAttributes() const
{
    // Copied into the coroutine frame: this object may be gone before the reader finishes, and the
    // reader's own captures must last until then.
    const ProfileReader reader = _profile;
    const std::optional<auth0::UserProfile> profile = co_await reader();
    QList<std::pair<QString, QString>> attributes;
    // Nobody signed in gives an empty list, not an error.
    if (!profile) {
        co_return attributes;
    }
    // An empty string counts as missing, so the row gets no entry.
    if (profile->email && !profile->email->isEmpty()) {
        attributes.append({QStringLiteral("email"), *profile->email});
    }
    if (profile->phoneNumber && !profile->phoneNumber->isEmpty()) {
        attributes.append({QStringLiteral("phone_number"), *profile->phoneNumber});
    }
    co_return attributes;
}

UserAttributesState UserAttributesState::copyWith(const Changes &changes) const
{
    UserAttributesState next = *this;
    next.fetchStatus = changes.fetchStatus.value_or(fetchStatus);
    next.updateStatus = changes.updateStatus.value_or(updateStatus);
    // None means "not passed", so a loaded list cannot go back to none; an empty list does replace
    // it.
    if (changes.userAttributes) {
        next.userAttributes = changes.userAttributes;
    }
    // The outer optional says whether a selection was passed, so a null pointer inside it clears
    // the selection. This is how reset() closes the form.
    if (changes.selectedAttribute) {
        next.selectedAttribute = *changes.selectedAttribute;
    }
    // A message stays in the state through later successes, so readers have to go by the two
    // statuses to know whether it applies.
    if (changes.errorMessage) {
        next.errorMessage = changes.errorMessage;
    }
    return next;
}

QString UserAttributesState::valueOf(const UserAttributeDefinition *definition) const
{
    if (userAttributes) {
        for (const auto &[known, value] : *userAttributes) {
            // Compares addresses, not keys: pass the pointer from the shared definitions, as a
            // copy of a definition finds nothing.
            if (known == definition) {
                return value;
            }
        }
    }
    return {};
}

UserAttributesCubit::UserAttributesCubit(std::shared_ptr<UserSettingsRepository> userSettings,
                                         UserAttributesRepository::ProfileReader profile, CubitObserver *observer)
    : Cubit<UserAttributesState>(UserAttributesState{}, observer), _userSettings(std::move(userSettings)),
      _identity(std::move(profile))
{
    // No reporter is given because the load handles its own failures through addError() and the
    // error status. It runs at once up to its first wait, before the subscription below is made.
    spawn(fetchUserAttributes(), std::weak_ptr<ErrorReporter>(), QStringLiteral("UserAttributesCubit"));
    _initSubscriptions();
}

UserAttributesCubit::~UserAttributesCubit()
{
    // Stops updates before the members go. `_alive` is declared last and so is destroyed first,
    // which is what the weak copies in coroutines and callbacks notice.
    _updates.cancel();
}

// Does not set the status back to running, so a reload after a save leaves the present list on
// view until the new one arrives.
QCoro::Task<void> UserAttributesCubit::fetchUserAttributes()
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<UserSettingsRepository> store = _userSettings;
    const UserAttributesRepository identity = _identity;
    std::exception_ptr failure;
    try {
        UserAttributeValues values;
        const QList<std::pair<QString, QString>> identityValues = co_await identity.fetchUserAttributes();
        for (const auto &[key, value] : identityValues) {
            // Identity keys without a definition are skipped.
            if (const UserAttributeDefinition *definition = definitionOf(key)) {
                values.append({definition, value});
            }
        }
        // No check is needed between the two waits, since up to here just the local copies are
        // used.
        const UserAttributeValues recordValues = co_await store->fetchCustomUserAttributes();
        values.append(recordValues);
        // The order matters: isClosed() reads the cubit, which may be gone when `alive` has
        // expired.
        if (alive.expired() || isClosed()) {
            co_return;
        }
        // Emitted once, after both sources have answered. If either fails, the earlier list stays
        // and the error status is set instead.
        emit(state().copyWith({.fetchStatus = AsyncCommandStatus::completed, .userAttributes = values}));
        developerLog(QStringLiteral("UserAttributesCubit: Successfully loaded %1 user attributes").arg(values.size()));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired() || isClosed()) {
        co_return;
    }
    addError(failure);
    developerLog(QStringLiteral("Error fetching user attributes: ") + describeError(failure));
    emit(state().copyWith({.fetchStatus = AsyncCommandStatus::error,
                           .errorMessage = QStringLiteral("Failed to load user attributes: ") + describeError(failure)}));
}

// Takes the value by copy, since a reference could dangle across the wait. The selection is
// untouched until reset(), so the form stays open while saving and after a failure.
QCoro::Task<void> UserAttributesCubit::updateUserAttribute(QString value, const UserAttributeDefinition *definition)
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<UserSettingsRepository> store = _userSettings;
    if (isClosed() || !definition) {
        co_return;
    }
    const QString key = definition->key;
    // Refused before anything is written or shown as running.
    if (definition->isReadOnly) {
        developerLog(QStringLiteral("Attempted to edit read-only auth-managed attribute: ") + key);
        emit(state().copyWith({.updateStatus = AsyncCommandStatus::error, .errorMessage = key + QStringLiteral(" is read-only.")}));
        co_return;
    }
    emit(state().copyWith({.updateStatus = AsyncCommandStatus::running}));
    std::exception_ptr failure;
    try {
        co_await store->updateCustomUserAttribute(*definition, value);
        if (alive.expired() || isClosed()) {
            co_return;
        }
        developerLog(QStringLiteral("Successfully updated custom attribute: ") + key);
        // Closes the form and reloads, so the list shows what the store now holds rather than the
        // typed text.
        co_await reset();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired() || isClosed()) {
        co_return;
    }
    addError(failure);
    developerLog(QStringLiteral("Error updating custom user attribute: ") + describeError(failure));
    emit(state().copyWith({.updateStatus = AsyncCommandStatus::error,
                           .errorMessage = QStringLiteral("Failed to update %1: %2").arg(key, describeError(failure))}));
}

void UserAttributesCubit::editAttribute(const UserAttributeDefinition *editedAttribute)
{
    if (isClosed()) {
        return;
    }
    // Back to initial, so that an error left by the previous form does not show in this one.
    emit(state().copyWith({.updateStatus = AsyncCommandStatus::initial, .selectedAttribute = editedAttribute}));
    developerLog(QStringLiteral("Settings Cubit: Edit ") + (editedAttribute ? editedAttribute->key : QStringLiteral("null")));
}

QCoro::Task<void> UserAttributesCubit::reset()
{
    if (isClosed()) {
        co_return;
    }
    emit(state().copyWith({.updateStatus = AsyncCommandStatus::initial,
                           .selectedAttribute = static_cast<const UserAttributeDefinition *>(nullptr)}));
    co_await fetchUserAttributes();
}

void UserAttributesCubit::_initSubscriptions()
{
    // Both callbacks capture a raw `this` and so ask this handle first.
    const std::weak_ptr<bool> alive = _alive;
    try {
        _updates = _userSettings->subscribeOnUpdate().listen(
            [this, alive](const std::optional<UserSettings> &settings) {
                if (!alive.expired()) {
                    _handleUserSettingUpdate(settings);
                }
            },
            [this, alive](std::exception_ptr error) {
                if (!alive.expired()) {
                    addError(error);
                }
            });
    } catch (...) {
        // A refused subscription costs the live updates; loading and saving go on without them.
        addError(std::current_exception());
        developerLog(QStringLiteral("Error initializing subscriptions: ") + describeError(std::current_exception()));
    }
}

void UserAttributesCubit::_handleUserSettingUpdate(const std::optional<UserSettings> &settings)
{
    developerLog(QStringLiteral("Received UserSettings update notification"));
    // Without a record there is nothing to take over, and the present values stay.
    if (!settings || isClosed()) {
        return;
    }
    const UserAttributeValues fromRecord = userAttributeValuesFromSettings(*settings);
    // Personal data: the log names the fields that are set, never their values.
    QStringList fields;
    for (const auto &entry : fromRecord) {
        fields << entry.first->key;
    }
    developerLog(QStringLiteral("Updating settings from subscription: fields [%1]").arg(fields.join(QStringLiteral(", "))));
    UserAttributeValues next;
    // The record does not carry the read-only identity values, so they are kept from the state
    // while the others are replaced. With email, phone and name "A" in the state and name "B" in
    // the record, the result is email, phone and name "B".
    for (const auto &entry : state().userAttributes.value_or(UserAttributeValues())) {
        if (entry.first->isReadOnly) {
            next.append(entry);
        }
    }
    next.append(fromRecord);
    // Leaves the fetch status alone: an update that comes before the first load is done shows the
    // record's values, and the load then replaces the whole list.
    emit(state().copyWith({.userAttributes = next}));
    developerLog(QStringLiteral("Updated user attributes from subscription. Total attributes: %1").arg(next.size()));
}

QCoro::Task<void> UserAttributesCubit::close()
{
    // Cancelled before the base class closes, so no update arrives in between.
    _updates.cancel();
    co_await Cubit<UserAttributesState>::close();
}

} // namespace qv

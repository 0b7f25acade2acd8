#pragma once

#include "packages/auth0_client/credentials.h"
#include "packages/common/models/user_attribute_definition.h"
#include "runtime/async/async_command_status.h"
#include "runtime/async/cubit.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qv {

class UserSettingsRepository;
struct UserSettings;

// The identity attributes of the signed-in user: ("email", ...) then ("phone_number", ...),
// each only when the profile of the stored, still valid credentials has it.
class UserAttributesRepository {
public:
    // The stored credentials' profile, or none when nobody is signed in; never opens a login.
    using ProfileReader = std::function<QCoro::Task<std::optional<auth0::UserProfile>>()>;

    explicit UserAttributesRepository(ProfileReader profile) : _profile(std::move(profile)) {}

    QCoro::Task<QList<std::pair<QString, QString>>> fetchUserAttributes() const;

private:
    ProfileReader _profile;
};

struct UserAttributesState {
    AsyncCommandStatus fetchStatus = AsyncCommandStatus::running;
    AsyncCommandStatus updateStatus = AsyncCommandStatus::initial;
    std::optional<UserAttributeValues> userAttributes{};
    const UserAttributeDefinition *selectedAttribute = nullptr;
    std::optional<QString> errorMessage{};

    // Left out or none keeps a value; `selectedAttribute`, when passed, replaces it also
    // by none.
    struct Changes {
        std::optional<AsyncCommandStatus> fetchStatus{};
        std::optional<AsyncCommandStatus> updateStatus{};
        std::optional<UserAttributeValues> userAttributes{};
        std::optional<const UserAttributeDefinition *> selectedAttribute{};
        std::optional<QString> errorMessage{};
    };
    UserAttributesState copyWith(const Changes &changes) const;

    // The value shown for a definition: empty when unknown.
    QString valueOf(const UserAttributeDefinition *definition) const;

    friend bool operator==(const UserAttributesState &, const UserAttributesState &) = default;
};

// The personal data of the settings dialog: loads the identity's e-mail and phone and the
// record's four personal fields, follows the record's updates, and saves one field at a
// time from the one open edit form. One per opening of the dialog.
class UserAttributesCubit final : public Cubit<UserAttributesState> {
public:
    UserAttributesCubit(std::shared_ptr<UserSettingsRepository> userSettings, UserAttributesRepository::ProfileReader profile,
                        CubitObserver *observer);
    ~UserAttributesCubit() override;

    QCoro::Task<void> fetchUserAttributes();
    QCoro::Task<void> updateUserAttribute(QString value, const UserAttributeDefinition *definition);
    // Opens the form of that attribute; none closes the open one.
    void editAttribute(const UserAttributeDefinition *editedAttribute);
    QCoro::Task<void> reset();

    QCoro::Task<void> close() override;

private:
    void _initSubscriptions();
    void _handleUserSettingUpdate(const std::optional<UserSettings> &settings);

    std::shared_ptr<UserSettingsRepository> _userSettings;
    UserAttributesRepository _identity;
    StreamSubscription _updates;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv

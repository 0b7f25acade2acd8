#pragma once

// One signed-in app against devcloud's GraphQL stand-in, and a temporary preferences
// file that counts how often it is opened.
#include "packages/cloud_client/api/appsync_graphql_client.h"
#include "packages/cloud_client/test/cloud_test_support.h"
#include "packages/common/features/settings/legacy_preferences.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "runtime/async/cubit.h"
#include "runtime/async/fake_clock.h"
#include "runtime/core/json.h"
#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/graphql_stand_in.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>
#include <stdexcept>

namespace qv::test {

inline QCoro::Task<QString> answerUserId(std::shared_ptr<QString> id)
{
    if (id->startsWith(u"fail:")) {
        throw std::runtime_error(id->mid(5).toStdString());
    }
    const QString current = *id;
    co_return current;
}

// The identity's answer the test sets: a user id, "" for nobody, "fail:<text>" for a failure.
inline CurrentUserIdProvider userIdFrom(std::shared_ptr<QString> id)
{
    return [id] { return answerUserId(id); };
}

// A signed-in app: its cloud client, GraphQL API and settings repository.
struct SignedInApp {
    SignedInApp(const QUrl &endpoint, const QString &token, const QString &owner, Clock &clock,
                std::weak_ptr<ErrorReporter> errors)
        : tokens(std::make_shared<cloud::test::FakeTokenProvider>(token))
        , client(cloud::test::configuredClient(endpoint, tokens))
        , api(std::make_shared<cloud::AppSyncGraphQLClient>(*client, clock))
        , userId(std::make_shared<QString>(owner))
        , repository(UserSettingsRepository::create(userSettingsEntityService({api, &clock, errors}), userIdFrom(userId),
                                                    KeyCombo::fn(), errors))
    {
    }

    std::shared_ptr<cloud::test::FakeTokenProvider> tokens;
    std::unique_ptr<cloud::CloudClient> client;
    std::shared_ptr<cloud::AppSyncGraphQLClient> api;
    std::shared_ptr<QString> userId;
    std::shared_ptr<UserSettingsRepository> repository;
};

// devcloud with its GraphQL stand-in; "token-laptop" and "token-phone" act for "sub-a".
struct GraphQLBackEnd {
    explicit GraphQLBackEnd(FakeClock &clock) : server(clock), standIn(server)
    {
        if (!server.listen(0)) {
            throw std::runtime_error("devcloud could not listen.");
        }
        standIn.registerToken(QStringLiteral("token-laptop"), QStringLiteral("sub-a"));
        standIn.registerToken(QStringLiteral("token-phone"), QStringLiteral("sub-a"));
    }

    QUrl endpoint() const { return server.url(QStringLiteral("/graphql")); }

    std::optional<Json> settingsRecord(const QString &owner = QStringLiteral("sub-a")) const
    {
        return standIn.record(devcloud::GraphQLStandIn::Model::userSettings, owner);
    }

    // The variables' input of every answered request of `operation`, oldest first.
    QList<Json> inputsOf(const QString &operation) const
    {
        QList<Json> inputs;
        for (const devcloud::JournalEntry &entry : server.journal()) {
            const Json body = Json::parse(entry.body.toStdString(), nullptr, false);
            if (body.is_object() && body.contains("query") && body["query"].is_string()
                && fromStd(body["query"].get<std::string>()).contains(operation + QLatin1Char('('))) {
                inputs.append(body["variables"].value("input", Json()));
            }
        }
        return inputs;
    }

    devcloud::DevCloudServer server;
    devcloud::GraphQLStandIn standIn;
};

// A preferences file of its own; counts how often the code under test opens it.
class TemporaryPreferences {
public:
    TemporaryPreferences() : _path(_dir.filePath(QStringLiteral("preferences.ini"))) {}

    OpenPreferences opener()
    {
        return [this] {
            ++opened;
            return std::make_unique<QSettings>(_path, QSettings::IniFormat);
        };
    }

    void set(const QString &key, const QVariant &value)
    {
        QSettings settings(_path, QSettings::IniFormat);
        settings.setValue(key, value);
        settings.sync();
    }

    QStringList keys() const
    {
        QSettings settings(_path, QSettings::IniFormat);
        return settings.allKeys();
    }

    const QString &path() const { return _path; }

    int opened = 0;

private:
    QTemporaryDir _dir;
    QString _path;
};

// Keeps what state holders report: "<holder>: <message>".
class RecordingObserver final : public CubitObserver {
public:
    void onError(const QString &typeName, std::exception_ptr error) override
    {
        errors << typeName + QStringLiteral(": ") + describeError(error);
    }
    QStringList errors;
};

} // namespace qv::test

#pragma once

#include "tools/devcloud/dev_cloud_server.h"

#include <nlohmann/json_fwd.hpp>

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qv::devcloud {

class DataFolder;

// devcloud as the GraphQL back end of the three records the app uses: user settings
// (keyed by owner), dictation transcripts and report templates (keyed by id, listed by
// owner). Queries and mutations arrive as POST /graphql, subscriptions over the realtime
// socket at /graphql/realtime ("graphql-ws"); both are authorised with a bearer token that
// an injectable lookup maps to the owner the call acts for, and every call sees only that
// owner's records. It answers only the documents the app sends, recognised by their
// operation and checked word for word; anything else is refused with a GraphQL error
// saying what was expected. Changes are pushed to the subscribers of the same owner.
class GraphQLStandIn {
public:
    enum class Model { userSettings, dictationTranscript, reportTemplate };

    // The owner a token acts for, or nothing for a token that is not accepted.
    using OwnerLookup = std::function<std::optional<QString>(const QString &token)>;

    struct Fault {
        enum class Kind {
            graphQLErrors,      // the answer carries `message` as a GraphQL error and no data
            missingData,        // the answer is {"data": null}
            endlessPages,       // a list answers an empty page with a new next-page token, always
            refuseSubscription, // a start is answered with an error carrying `message`
        };
        Kind kind = Kind::graphQLErrors;
        // The operation it hits ("getUserSettingsEntity", "dictationsByOwner",
        // "onUpdateUserSettingsEntity", ...); empty: any operation of the fitting kind.
        QString operation{};
        int times = 1;
        QString message = QStringLiteral("devcloud: scripted failure");
        QString errorType = QStringLiteral("DevCloudFault");
    };

    explicit GraphQLStandIn(DevCloudServer &server);
    ~GraphQLStandIn();

    GraphQLStandIn(const GraphQLStandIn &) = delete;
    GraphQLStandIn &operator=(const GraphQLStandIn &) = delete;

    // The default lookup accepts the tokens registered here.
    void registerToken(const QString &token, const QString &owner);
    // Replaces the lookup (the sign-in stand-in's token issuer, for one).
    void setOwnerLookup(OwnerLookup lookup);

    // Keeps the records in `folder`, as a back end keeps them across restarts: takes what
    // is there, then saves after every change. DataFolderError when what is there cannot
    // be read.
    void keepIn(std::shared_ptr<DataFolder> folder);

    // Stores a record as it is (its key and owner included), without telling subscribers.
    void putRecord(Model model, const nlohmann::ordered_json &record);
    // The stored record with that key (the owner of a settings record, the id otherwise).
    std::optional<nlohmann::ordered_json> record(Model model, const QString &key) const;
    qsizetype recordCount(Model model) const;
    // Deletes a record and tells its owner's subscribers of the deletion.
    bool deleteRecord(Model model, const QString &key);
    // Tells the record's owner's subscribers of a change ("onCreate", "onUpdate" or
    // "onDelete") as another client's write would, without storing anything.
    void announce(Model model, const QString &event, const nlohmann::ordered_json &record);

    void injectFault(Fault fault);
    void clearFaults();

    // Closes every realtime connection at once, as a network drop would.
    void dropRealtimeConnections();
    qsizetype realtimeConnections() const;
    // Started subscriptions on every connection.
    qsizetype activeSubscriptions() const;

    // How often connections get a keep-alive, and the silence the acknowledgement allows.
    void setKeepAlive(std::chrono::milliseconds interval, std::chrono::milliseconds connectionTimeout);

    // The operations answered (also refused ones), in order.
    QStringList operations() const;

private:
    class Private;
    std::unique_ptr<Private> _d;
};

} // namespace qv::devcloud

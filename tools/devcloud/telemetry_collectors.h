#pragma once

#include "tools/devcloud/dev_cloud_server.h"

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace qv::devcloud {

// devcloud as the crash-reporting service: takes envelopes on the DSN's route
// (POST /api/{project}/envelope/) after checking the authentication header, and lets
// tests read what arrived (also over GET /_devcloud/crash-events, and every envelope's
// item types and sizes over GET /_devcloud/crash-envelopes). An envelope holds an
// error or message event, a transaction, or a replay (its replay_event and
// replay_recording items together); the latest envelopes are kept.
class CrashCollector {
public:
    struct Item {
        QString type;
        QByteArray payload;
        // The payload read as JSON for event, transaction and replay_event items; for a
        // replay_recording, its header line.
        std::shared_ptr<const nlohmann::ordered_json> json;
    };
    struct Envelope {
        QString projectId;
        QString publicKey;
        QByteArray authHeader;
        QByteArray body; // as it arrived
        std::shared_ptr<const nlohmann::ordered_json> header;
        std::shared_ptr<const nlohmann::ordered_json> event; // the event item's payload, or null
        QList<Item> items;

        // The first item of this type, or null.
        const Item *item(const QString &type) const;
    };

    explicit CrashCollector(DevCloudServer &server);
    ~CrashCollector();

    // Only this public key is accepted (403 otherwise); by default any well-formed key.
    void setAcceptedKey(const QString &publicKey) { _acceptedKey = publicKey; }

    // The envelopes that carry an error or message event.
    const QList<Envelope> &envelopes() const { return _envelopes; }
    // Every envelope, events, transactions and replays alike, in arrival order.
    const QList<Envelope> &received() const { return _received; }
    void clear()
    {
        _envelopes.clear();
        _received.clear();
        _keptBytes = 0;
    }

private:
    HttpResponse receive(const HttpRequest &request);
    void keep(Envelope envelope);

    QString _acceptedKey;
    QList<Envelope> _envelopes;
    QList<Envelope> _received;
    qint64 _keptBytes = 0;
};

// devcloud as the analytics collection endpoint (POST /mp/collect?firebase_app_id=...):
// takes batches of events and lets tests read them (also over GET /_devcloud/analytics-events).
class AnalyticsCollector {
public:
    struct Batch {
        QString appId;
        std::shared_ptr<const nlohmann::ordered_json> body;
    };

    explicit AnalyticsCollector(DevCloudServer &server);
    ~AnalyticsCollector();

    const QList<Batch> &batches() const { return _batches; }
    // Every event of every batch, in arrival order.
    QList<nlohmann::ordered_json> events() const;
    void clear() { _batches.clear(); }

private:
    HttpResponse receive(const HttpRequest &request);

    QList<Batch> _batches;
};

// Both collectors on one server: the program's one line of set-up.
struct TelemetryCollectors {
    explicit TelemetryCollectors(DevCloudServer &server) : crashes(server), analytics(server) {}
    CrashCollector crashes;
    AnalyticsCollector analytics;
};

} // namespace qv::devcloud

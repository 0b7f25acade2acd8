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
// tests read what arrived (also over GET /_devcloud/crash-events).
class CrashCollector {
public:
    struct Envelope {
        QString projectId;
        QString publicKey;
        QByteArray authHeader;
        QByteArray body; // as it arrived
        std::shared_ptr<const nlohmann::ordered_json> header;
        std::shared_ptr<const nlohmann::ordered_json> event; // the event item's payload
    };

    explicit CrashCollector(DevCloudServer &server);
    ~CrashCollector();

    // Only this public key is accepted (403 otherwise); by default any well-formed key.
    void setAcceptedKey(const QString &publicKey) { _acceptedKey = publicKey; }

    const QList<Envelope> &envelopes() const { return _envelopes; }
    void clear() { _envelopes.clear(); }

private:
    HttpResponse receive(const HttpRequest &request);

    QString _acceptedKey;
    QList<Envelope> _envelopes;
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

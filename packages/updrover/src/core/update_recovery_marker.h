#pragma once

#include "runtime/values/date_time.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace qv::updrover {

// The durable record of one install hand-off, written before anything goes to the native
// installer so that the next start can settle the transaction whatever happened.
struct UpdateInstallRecoveryMarker {
    DateTime createdAt = DateTime::fromTimePoint({});
    QString packageVersion;
    QString platform;
    QString channel;
    std::optional<QString> appVersion;
    std::optional<QString> updateVersion;
    std::optional<std::int64_t> updateBuildNumber;
    std::optional<QString> expectedPackageId;
    std::optional<QString> stagingPath;
    std::optional<QString> stageProvenanceSha256;
    std::optional<QString> diagnosticsText;
    std::optional<QString> transactionId;

    // A new pending marker for the "stable" channel of this updater. Values are trimmed;
    // UpdateArgumentError for a transaction id that is no lower-case UUID, a blank
    // package id, version, channel or staging path, or a digest that is not 64 lower-case
    // hexadecimal digits.
    static UpdateInstallRecoveryMarker pendingV3(std::optional<QString> appVersion, DateTime createdAt,
                                                 std::optional<QString> diagnosticsText, QString expectedPackageId,
                                                 QString stageProvenanceSha256, QString stagingPath,
                                                 QString transactionId, std::optional<std::int64_t> updateBuildNumber,
                                                 QString updateVersion);

    // The file's text: one compact JSON object with the twelve keys in field order, then
    // one line feed.
    QByteArray toFileText() const;
    // Reads any JSON object by the marker's rules; UpdateFormatError for a refusal.
    static UpdateInstallRecoveryMarker fromFileText(const QByteArray &text);

    // Field by field; the creation times as instants.
    bool sameAs(const UpdateInstallRecoveryMarker &other) const;
};

// A marker that was written and read back identically: the only kind that may be
// dispatched.
class PersistedInstallTransaction {
public:
    const UpdateInstallRecoveryMarker &marker() const { return _marker; }

private:
    friend PersistedInstallTransaction persistedInstallTransactionFromExactReadback(
        const std::optional<UpdateInstallRecoveryMarker> &readback, const UpdateInstallRecoveryMarker &written);
    explicit PersistedInstallTransaction(UpdateInstallRecoveryMarker marker) : _marker(std::move(marker)) {}
    UpdateInstallRecoveryMarker _marker;
};

// UpdateStateError "Recovery marker readback did not match the write." unless
// `readback` equals `written` in all twelve fields.
PersistedInstallTransaction persistedInstallTransactionFromExactReadback(
    const std::optional<UpdateInstallRecoveryMarker> &readback, const UpdateInstallRecoveryMarker &written);

// Where the pending install of a channel is kept between runs.
class UpdateRecoveryStore {
public:
    virtual ~UpdateRecoveryStore() = default;
    virtual QCoro::Task<std::optional<UpdateInstallRecoveryMarker>> readPendingInstall(QString channel) = 0;
    virtual QCoro::Task<void> writePendingInstall(UpdateInstallRecoveryMarker marker) = 0;
    virtual QCoro::Task<void> clearPendingInstall(QString channel) = 0;
};

// The store over one file. A write goes to a pending file first and keeps the previous
// marker as a backup until the new one is in place, so a failed rename never loses it.
class JsonFileUpdateRecoveryStore final : public UpdateRecoveryStore {
public:
    // The renames of a write, replaceable so tests can make one of them fail.
    using Rename = std::function<bool(const QString &from, const QString &to)>;

    explicit JsonFileUpdateRecoveryStore(QString path, Rename rename = {});

    const QString &path() const { return _path; }

    QCoro::Task<std::optional<UpdateInstallRecoveryMarker>> readPendingInstall(QString channel) override;
    QCoro::Task<void> writePendingInstall(UpdateInstallRecoveryMarker marker) override;
    QCoro::Task<void> clearPendingInstall(QString channel) override;

private:
    std::optional<UpdateInstallRecoveryMarker> read(const QString &channel) const;
    void write(const UpdateInstallRecoveryMarker &marker) const;

    QString _path;
    Rename _rename;
};

} // namespace qv::updrover

#include "packages/updrover/src/core/update_recovery_marker.h"

#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/release_instant.h"
#include "packages/updrover/shared/updater_identity.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/core/json.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>

#include <chrono>
#include <cstring>
#include <unistd.h>

namespace qv::updrover {

namespace {

const QString kMarkerError = QStringLiteral("The update recovery marker must be a JSON object.");

QString trimmed(const QString &value)
{
    return value.trimmed();
}

void requireNotBlank(const QString &value, const QString &name)
{
    if (value.trimmed().isEmpty()) {
        throw UpdateArgumentError(name, QStringLiteral("must not be blank"));
    }
}

Json optionalText(const std::optional<QString> &value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

QString requiredText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) {
        throw UpdateFormatError(QStringLiteral("The update recovery marker is missing %1.").arg(QLatin1StringView(key)));
    }
    return QString::fromStdString(it->get<std::string>());
}

std::optional<QString> readOptionalText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw UpdateFormatError(
            QStringLiteral("The update recovery marker %1 must be a string or null.").arg(QLatin1StringView(key)));
    }
    return QString::fromStdString(it->get<std::string>());
}

std::optional<std::int64_t> readOptionalInteger(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
            // A value beyond the field's range is no build number this updater wrote.
        } else {
            return it->get<std::int64_t>();
        }
    }
    throw UpdateFormatError(
        QStringLiteral("The update recovery marker %1 must be an integer or null.").arg(QLatin1StringView(key)));
}

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes `bytes` to a new file at `path` and flushes them to disk.
void writeFlushed(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        throw UpdateFileSystemError(QStringLiteral("Cannot write the update recovery marker: %1").arg(file.errorString()),
                                    path);
    }
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        const QString reason = file.error() != QFileDevice::NoError ? file.errorString() : systemText(errno);
        file.close();
        QFile::remove(path);
        throw UpdateFileSystemError(QStringLiteral("Cannot write the update recovery marker: %1").arg(reason), path);
    }
    file.close();
}

} // namespace

UpdateInstallRecoveryMarker UpdateInstallRecoveryMarker::pendingV3(std::optional<QString> appVersion, DateTime createdAt,
                                                                   std::optional<QString> diagnosticsText,
                                                                   QString expectedPackageId,
                                                                   QString stageProvenanceSha256, QString stagingPath,
                                                                   QString transactionId,
                                                                   std::optional<std::int64_t> updateBuildNumber,
                                                                   QString updateVersion)
{
    // Versions 1 to 5: ids made elsewhere than this updater are still read back.
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    transactionId = trimmed(transactionId);
    if (!uuid.match(transactionId).hasMatch()) {
        throw UpdateArgumentError(QStringLiteral("transactionId"), QStringLiteral("must be a lowercase UUID"));
    }
    const QString channel = shared::updaterChannel.toString();
    requireNotBlank(expectedPackageId, QStringLiteral("expectedPackageId"));
    requireNotBlank(updateVersion, QStringLiteral("updateVersion"));
    requireNotBlank(channel, QStringLiteral("channel"));
    requireNotBlank(stagingPath, QStringLiteral("stagingPath"));
    stageProvenanceSha256 = trimmed(stageProvenanceSha256);
    if (!digest.match(stageProvenanceSha256).hasMatch()) {
        throw UpdateArgumentError(QStringLiteral("stageProvenanceSha256"),
                                  QStringLiteral("must be lowercase 64-hex SHA-256"));
    }
    const QString packageVersion = shared::updaterVersion.toString();
    const QString platform = shared::updaterPlatform.toString();
    requireNotBlank(packageVersion, QStringLiteral("packageVersion"));
    requireNotBlank(platform, QStringLiteral("platform"));

    UpdateInstallRecoveryMarker marker;
    // The file keeps microseconds: the marker holds its instant at that precision, so the
    // marker read back from the file is equal to the one written.
    const auto kept = shared::readIsoDateTime(shared::releaseInstantText(createdAt), QTimeZone::utc());
    marker.createdAt = kept ? kept->toUtc() : createdAt.toUtc();
    marker.packageVersion = packageVersion;
    marker.platform = platform;
    marker.channel = channel;
    marker.appVersion = std::move(appVersion);
    marker.updateVersion = trimmed(updateVersion);
    marker.updateBuildNumber = updateBuildNumber;
    marker.expectedPackageId = trimmed(expectedPackageId);
    marker.stagingPath = trimmed(stagingPath);
    marker.stageProvenanceSha256 = stageProvenanceSha256;
    marker.diagnosticsText = std::move(diagnosticsText);
    marker.transactionId = transactionId;
    return marker;
}

QByteArray UpdateInstallRecoveryMarker::toFileText() const
{
    Json object = Json::object();
    object["createdAt"] = shared::releaseInstantText(createdAt).toStdString();
    object["packageVersion"] = packageVersion.toStdString();
    object["platform"] = platform.toStdString();
    object["channel"] = channel.toStdString();
    object["appVersion"] = optionalText(appVersion);
    object["updateVersion"] = optionalText(updateVersion);
    object["updateBuildNumber"] = updateBuildNumber ? Json(*updateBuildNumber) : Json(nullptr);
    object["expectedPackageId"] = optionalText(expectedPackageId);
    object["stagingPath"] = optionalText(stagingPath);
    object["stageProvenanceSha256"] = optionalText(stageProvenanceSha256);
    object["diagnosticsText"] = optionalText(diagnosticsText);
    object["transactionId"] = optionalText(transactionId);
    return QByteArray::fromStdString(object.dump()) + '\n';
}

UpdateInstallRecoveryMarker UpdateInstallRecoveryMarker::fromFileText(const QByteArray &text)
{
    Json object;
    try {
        object = shared::readJsonDocument(text);
    } catch (const shared::JsonDocumentError &) {
        throw UpdateFormatError(kMarkerError);
    }
    if (!object.is_object()) {
        throw UpdateFormatError(kMarkerError);
    }
    UpdateInstallRecoveryMarker marker;
    const QString createdAt = requiredText(object, "createdAt");
    marker.packageVersion = requiredText(object, "packageVersion");
    marker.platform = requiredText(object, "platform");
    marker.channel = requiredText(object, "channel");
    const auto instant = shared::readIsoDateTime(createdAt, QTimeZone::systemTimeZone());
    if (!instant) {
        throw UpdateFormatError(QStringLiteral("The update recovery marker createdAt is not a date-time."));
    }
    marker.createdAt = instant->toUtc();
    marker.appVersion = readOptionalText(object, "appVersion");
    marker.updateVersion = readOptionalText(object, "updateVersion");
    marker.expectedPackageId = readOptionalText(object, "expectedPackageId");
    marker.stagingPath = readOptionalText(object, "stagingPath");
    marker.stageProvenanceSha256 = readOptionalText(object, "stageProvenanceSha256");
    marker.diagnosticsText = readOptionalText(object, "diagnosticsText");
    marker.transactionId = readOptionalText(object, "transactionId");
    marker.updateBuildNumber = readOptionalInteger(object, "updateBuildNumber");
    return marker;
}

bool UpdateInstallRecoveryMarker::sameAs(const UpdateInstallRecoveryMarker &other) const
{
    return shared::compareInstants(createdAt, other.createdAt) == std::strong_ordering::equal
           && packageVersion == other.packageVersion && platform == other.platform && channel == other.channel
           && appVersion == other.appVersion && updateVersion == other.updateVersion
           && updateBuildNumber == other.updateBuildNumber && expectedPackageId == other.expectedPackageId
           && stagingPath == other.stagingPath && stageProvenanceSha256 == other.stageProvenanceSha256
           && diagnosticsText == other.diagnosticsText && transactionId == other.transactionId;
}

PersistedInstallTransaction persistedInstallTransactionFromExactReadback(
    const std::optional<UpdateInstallRecoveryMarker> &readback, const UpdateInstallRecoveryMarker &written)
{
    if (!readback || !readback->sameAs(written)) {
        throw UpdateStateError(QStringLiteral("Recovery marker readback did not match the write."));
    }
    return PersistedInstallTransaction(written);
}

JsonFileUpdateRecoveryStore::JsonFileUpdateRecoveryStore(QString path, Rename rename)
    : _path(std::move(path)), _rename(std::move(rename))
{
    if (!_rename) {
        _rename = [](const QString &from, const QString &to) { return QFile::rename(from, to); };
    }
}

std::optional<UpdateInstallRecoveryMarker> JsonFileUpdateRecoveryStore::read(const QString &channel) const
{
    QFile file(_path);
    if (!file.exists()) {
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw UpdateFileSystemError(QStringLiteral("Cannot read the update recovery marker: %1").arg(file.errorString()),
                                    _path);
    }
    UpdateInstallRecoveryMarker marker = UpdateInstallRecoveryMarker::fromFileText(file.readAll());
    if (marker.channel != channel) {
        return std::nullopt;
    }
    return marker;
}

void JsonFileUpdateRecoveryStore::write(const UpdateInstallRecoveryMarker &marker) const
{
    const QFileInfo target(_path);
    if (!QDir().mkpath(target.absolutePath())) {
        throw UpdateFileSystemError(QStringLiteral("Cannot create the update recovery folder."), target.absolutePath());
    }
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const QString suffix = QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(micros);
    const QString pending = _path + QStringLiteral(".pending-") + suffix;
    const QString backup = _path + QStringLiteral(".backup-") + suffix;

    writeFlushed(pending, marker.toFileText());

    bool backedUp = false;
    try {
        if (QFileInfo::exists(_path)) {
            if (!_rename(_path, backup)) {
                throw UpdateFileSystemError(QStringLiteral("Cannot keep the previous update recovery marker."), _path);
            }
            backedUp = true;
        }
        if (!_rename(pending, _path)) {
            throw UpdateFileSystemError(QStringLiteral("Cannot put the update recovery marker in place."), _path);
        }
        if (backedUp && QFileInfo::exists(backup) && !QFile::remove(backup)) {
            throw UpdateFileSystemError(QStringLiteral("Cannot remove the previous update recovery marker."), backup);
        }
    } catch (...) {
        // The previous marker must survive any failed step: put it back where it was.
        if (!QFileInfo::exists(_path) && backedUp && QFileInfo::exists(backup)) {
            _rename(backup, _path);
        }
        if (QFileInfo::exists(pending)) {
            QFile::remove(pending);
        }
        throw;
    }
    if (QFileInfo::exists(pending)) {
        QFile::remove(pending);
    }
}

QCoro::Task<std::optional<UpdateInstallRecoveryMarker>> JsonFileUpdateRecoveryStore::readPendingInstall(QString channel)
{
    co_return read(channel);
}

QCoro::Task<void> JsonFileUpdateRecoveryStore::writePendingInstall(UpdateInstallRecoveryMarker marker)
{
    write(marker);
    co_return;
}

QCoro::Task<void> JsonFileUpdateRecoveryStore::clearPendingInstall(QString channel)
{
    const auto marker = read(channel);
    if (marker && QFileInfo::exists(_path) && !QFile::remove(_path)) {
        throw UpdateFileSystemError(QStringLiteral("Cannot remove the update recovery marker."), _path);
    }
    co_return;
}

} // namespace qv::updrover

#include "tools/devcloud/data_folder.h"

#include "runtime/core/json.h"
#include "tools/devcloud/http_message.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace qv::devcloud {

DataFolder::DataFolder(QString path) : _path(std::move(path)) {}

QString DataFolder::localFolder()
{
    const QString configured = qEnvironmentVariable("QUORVANE_DEVCLOUD_DATA");
    if (!configured.isEmpty()) {
        return configured;
    }
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("quorvane-devcloud/data"));
}

QString DataFolder::filePath(const QString &name) const
{
    return QDir(_path).filePath(name + QStringLiteral(".json"));
}

std::optional<Json> DataFolder::load(const QString &name) const
{
    QFile file(filePath(name));
    if (!file.exists()) {
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw DataFolderError(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()).toStdString());
    }
    const QByteArray text = file.readAll();
    Json document = Json::parse(text.cbegin(), text.cend(), nullptr, false);
    if (!document.is_object()) {
        throw DataFolderError(QStringLiteral("%1 is not a JSON object").arg(file.fileName()).toStdString());
    }
    return document;
}

void DataFolder::save(const QString &name, const Json &document) const
{
    try {
        writePrivateFile(filePath(name), QByteArray::fromStdString(document.dump()), _afterStep);
    } catch (const PrivateFileError &error) {
        throw DataFolderError(error.what());
    }
}

void keepDocument(const std::shared_ptr<DataFolder> &folder, const char *name, const std::function<Json()> &document)
{
    if (!folder) {
        return;
    }
    try {
        folder->save(QString::fromLatin1(name), document());
    } catch (const DataFolderError &error) {
        throw HttpError(500, std::string("devcloud could not keep its data: ") + error.what());
    }
}

} // namespace qv::devcloud

#pragma once

// Reports that test programs append as one JSON object a line.

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace qv::test {

// Every line of the file as an object; none when the file is missing.
inline QList<QJsonObject> jsonLines(const QString &path)
{
    QList<QJsonObject> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return lines;
    }
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty()) {
            lines << QJsonDocument::fromJson(line).object();
        }
    }
    return lines;
}

// The first line whose "step" is `name`.
inline std::optional<QJsonObject> lineOfStep(const QList<QJsonObject> &lines, const QString &name)
{
    for (const QJsonObject &line : lines) {
        if (line.value(QStringLiteral("step")).toString() == name) {
            return line;
        }
    }
    return std::nullopt;
}

} // namespace qv::test

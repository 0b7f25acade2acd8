#include "packages/crash_reporting/envelope_outbox.h"

#include "runtime/core/private_file.h"

#include <QDir>
#include <QFile>
#include <QtDebug>

namespace qv::crash {

QString EnvelopeOutbox::store(const QString &eventId, const QByteArray &envelope) const
{
    if (!isEnabled()) {
        return {};
    }
    const QString path = QDir(_directory).filePath(eventId + QStringLiteral(".envelope"));
    try {
        writePrivateFile(path, envelope);
    } catch (const PrivateFileError &) {
        qWarning("[CrashReporting] Cannot keep a report in %s; it is only sent.", qUtf8Printable(_directory));
        return {};
    }
    const QStringList pending = pendingEnvelopes();
    for (qsizetype i = 0; i + kMaxPending < pending.size(); ++i) {
        if (pending[i] != path) {
            qWarning("[CrashReporting] Too many reports wait to be sent; the oldest is given up.");
            remove(pending[i]);
        }
    }
    return path;
}

QStringList EnvelopeOutbox::pendingEnvelopes() const
{
    return files(QStringLiteral("*.envelope"));
}

QStringList EnvelopeOutbox::crashFiles() const
{
    return files(QStringLiteral("*.crash"));
}

QStringList EnvelopeOutbox::files(const QString &pattern) const
{
    if (!isEnabled()) {
        return {};
    }
    const QDir dir(_directory);
    QStringList paths;
    const auto entries = dir.entryInfoList({pattern}, QDir::Files, QDir::Time | QDir::Reversed);
    for (const QFileInfo &entry : entries) {
        paths.append(entry.absoluteFilePath());
    }
    return paths;
}

QByteArray EnvelopeOutbox::read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void EnvelopeOutbox::remove(const QString &path)
{
    if (!path.isEmpty()) {
        QFile::remove(path);
    }
}

} // namespace qv::crash

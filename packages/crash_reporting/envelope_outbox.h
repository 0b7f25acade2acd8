#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qv::crash {

// The folder where envelopes wait until the service has taken them, and where the
// crash handler leaves its files. Every envelope is written here before it is sent
// and removed once the service has answered, so a report survives a failed send or
// the end of the process and goes out at the next start.
class EnvelopeOutbox {
public:
    // A service that stays out of reach must not fill the disk: beyond this many
    // waiting envelopes the oldest are given up.
    static constexpr qsizetype kMaxPending = 100;

    // An empty directory keeps nothing: envelopes are only sent.
    explicit EnvelopeOutbox(QString directory = {}) : _directory(std::move(directory)) {}

    const QString &directory() const { return _directory; }
    bool isEnabled() const { return !_directory.isEmpty(); }

    // Writes the envelope as <eventId>.envelope; the path, or empty when it cannot be kept.
    QString store(const QString &eventId, const QByteArray &envelope) const;

    // Envelopes and crash files left by earlier runs, oldest first.
    QStringList pendingEnvelopes() const;
    QStringList crashFiles() const;

    static QByteArray read(const QString &path);
    static void remove(const QString &path);

private:
    QStringList files(const QString &pattern) const;

    QString _directory;
};

} // namespace qv::crash

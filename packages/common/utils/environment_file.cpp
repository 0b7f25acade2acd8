#include "packages/common/utils/environment_file.h"

#include <QFile>
#include <QStringList>

#include <algorithm>

namespace qv {

namespace {

bool isQuote(QChar c)
{
    return c == u'\'' || c == u'"';
}

bool isNameStart(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}

bool isNameChar(QChar c)
{
    return isNameStart(c) || (c >= u'0' && c <= u'9');
}

const QString *find(const EnvironmentEntries &entries, const QString &key)
{
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto &entry) { return entry.first == key; });
    return found == entries.end() ? nullptr : &found->second;
}

// A number sign starts a comment only when no quote character follows it on the line,
// so a '#' inside a quoted value survives.
QString withoutComment(const QString &line)
{
    const qsizetype lastQuote = std::max(line.lastIndexOf(u'\''), line.lastIndexOf(u'"'));
    const qsizetype hash = line.indexOf(u'#', lastQuote + 1);
    return hash < 0 ? line : line.left(hash);
}

QString keyOf(QString key)
{
    // "export" is a keyword only when a space follows it, so a key such as
    // "exported_path" keeps its name.
    static constexpr QLatin1StringView keyword("export ");
    if (key.startsWith(keyword)) {
        key = key.mid(keyword.size());
    }
    return key.trimmed();
}

// The closing quote of a value that starts with a quote: the first matching quote not
// preceded by a backslash. A closing quote right after the opening one does not count,
// so a value of just two quote characters is kept as written.
qsizetype closingQuote(const QString &value)
{
    const QChar quote = value.front();
    for (qsizetype i = 2; i < value.size(); ++i) {
        if (value[i] == quote && value[i - 1] != u'\\') {
            return i;
        }
    }
    return -1;
}

QString expandReferences(const QString &value, const EnvironmentEntries &earlier)
{
    QString result;
    result.reserve(value.size());
    for (qsizetype i = 0; i < value.size();) {
        const QChar c = value[i];
        if (c != u'$' || (i > 0 && value[i - 1] == u'\\')) {
            result.append(c);
            ++i;
            continue;
        }
        qsizetype nameStart = i + 1;
        const bool braced = nameStart < value.size() && value[nameStart] == u'{';
        if (braced) {
            ++nameStart;
        }
        qsizetype nameEnd = nameStart;
        if (nameEnd < value.size() && isNameStart(value[nameEnd])) {
            ++nameEnd;
            while (nameEnd < value.size() && isNameChar(value[nameEnd])) {
                ++nameEnd;
            }
        }
        const bool hasName = nameEnd > nameStart;
        const bool closed = !braced || (nameEnd < value.size() && value[nameEnd] == u'}');
        if (!hasName || !closed) {
            result.append(c);
            ++i;
            continue;
        }
        if (const QString *referenced = find(earlier, value.mid(nameStart, nameEnd - nameStart))) {
            result.append(*referenced);
        }
        i = braced ? nameEnd + 1 : nameEnd;
    }
    result.replace(QStringLiteral("\\$"), QStringLiteral("$"));
    return result;
}

QString valueOf(const QString &rawValue, const EnvironmentEntries &earlier)
{
    const QString value = rawValue.trimmed();
    if (!value.isEmpty() && isQuote(value.front())) {
        const qsizetype close = closingQuote(value);
        if (close > 0) {
            QString inner = value.mid(1, close - 1);
            if (value.front() == u'\'') {
                return inner.replace(QStringLiteral("\\'"), QStringLiteral("'"));
            }
            inner.replace(QStringLiteral("\\\""), QStringLiteral("\""));
            inner.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            return expandReferences(inner, earlier);
        }
    }
    const qsizetype hash = value.indexOf(u'#');
    return expandReferences(hash < 0 ? value : value.left(hash).trimmed(), earlier);
}

} // namespace

EnvironmentEntries parseEnvironmentText(const QString &text)
{
    EnvironmentEntries entries;
    QString body = text;
    if (body.startsWith(QChar(0xFEFF))) {
        body.remove(0, 1);
    }
    const QStringList lines = body.split(u'\n');
    for (const QString &rawLine : lines) {
        const QString line = withoutComment(rawLine).trimmed();
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0) {
            continue;
        }
        const QString key = keyOf(line.left(equals));
        if (key.isEmpty() || find(entries, key)) {
            continue;
        }
        QString value = valueOf(line.mid(equals + 1), entries);
        entries.emplace_back(key, std::move(value));
    }
    return entries;
}

void EnvironmentFile::load(const QString &path, const QString &displayName)
{
    _entries.clear();
    _loaded = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw EnvironmentFileError("The environment file " + displayName.toStdString() + " was not found.");
    }
    loadText(QString::fromUtf8(file.readAll()), displayName);
}

void EnvironmentFile::loadText(const QString &text, const QString &displayName)
{
    _entries.clear();
    _loaded = false;
    if (text.trimmed().isEmpty()) {
        throw EnvironmentFileError("The environment file " + displayName.toStdString() + " is empty.");
    }
    _entries = parseEnvironmentText(text);
    _loaded = true;
}

std::optional<QString> EnvironmentFile::value(const QString &key) const
{
    if (!_loaded) {
        throw EnvironmentFileError("The environment file was read before it was loaded.");
    }
    if (const QString *found = find(_entries, key)) {
        return *found;
    }
    return std::nullopt;
}

} // namespace qv

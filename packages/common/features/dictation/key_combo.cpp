#include "key_combo.h"

#include <QHash>

#include <algorithm>
#include <optional>

namespace qv {

namespace {

int displayRank(LogicalKey key)
{
    const LogicalKey canonical = KeyCombo::canonicalize(key);
    if (canonical == LogicalKey::fn()) {
        return 0;
    }
    if (canonical == LogicalKey::meta()) {
        return 1;
    }
    if (canonical == LogicalKey::control()) {
        return 2;
    }
    if (canonical == LogicalKey::alt()) {
        return 3;
    }
    if (canonical == LogicalKey::shift()) {
        return 4;
    }
    return 5;
}

QString labelFor(LogicalKey key)
{
    const LogicalKey canonical = KeyCombo::canonicalize(key);
    if (canonical == LogicalKey::meta()) {
        return QStringLiteral("cmd");
    }
    return canonical.keyLabel().toLower();
}

QString shownLabelFor(LogicalKey key)
{
    const LogicalKey canonical = KeyCombo::canonicalize(key);
    if (canonical == LogicalKey::meta()) {
        return QStringLiteral("Super");
    }
    if (canonical == LogicalKey::control()) {
        return QStringLiteral("Ctrl");
    }
    const QString label = canonical.keyLabel();
    if (label.size() == 1 && label.at(0).isSpace()) {
        return QStringLiteral("Space");
    }
    return label;
}

QList<LogicalKey> inDisplayOrder(QList<LogicalKey> keys)
{
    std::stable_sort(keys.begin(), keys.end(), [](LogicalKey a, LogicalKey b) { return displayRank(a) < displayRank(b); });
    return keys;
}

std::optional<qint64> readId(QStringView piece)
{
    bool ok = false;
    const qint64 id = piece.trimmed().toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(id) : std::nullopt;
}

} // namespace

KeyCombo KeyCombo::applicationDefault()
{
#if defined(Q_OS_MACOS)
    return fn();
#else
    return KeyCombo({LogicalKey::control(), LogicalKey::meta()});
#endif
}

KeyCombo::KeyCombo(const QList<LogicalKey> &keys)
{
    for (LogicalKey key : keys) {
        if (!_keys.contains(key)) {
            _keys.append(key);
        }
    }
}

LogicalKey KeyCombo::canonicalize(LogicalKey key)
{
    if (key == LogicalKey::controlLeft() || key == LogicalKey::controlRight()) {
        return LogicalKey::control();
    }
    if (key == LogicalKey::altLeft() || key == LogicalKey::altRight()) {
        return LogicalKey::alt();
    }
    if (key == LogicalKey::shiftLeft() || key == LogicalKey::shiftRight()) {
        return LogicalKey::shift();
    }
    if (key == LogicalKey::metaLeft() || key == LogicalKey::metaRight()) {
        return LogicalKey::meta();
    }
    return key;
}

bool KeyCombo::isModifier(LogicalKey key)
{
    const LogicalKey canonical = canonicalize(key);
    return canonical == LogicalKey::control() || canonical == LogicalKey::alt() || canonical == LogicalKey::shift()
        || canonical == LogicalKey::meta() || canonical == LogicalKey::fn();
}

KeyCombo KeyCombo::deserialize(QStringView text, const KeyCombo &fallback)
{
    QList<LogicalKey> keys;
    for (QStringView piece : text.split(QLatin1Char(','))) {
        if (const auto id = readId(piece)) {
            keys.append(LogicalKey(*id));
        }
    }
    return keys.isEmpty() ? fallback : KeyCombo(keys);
}

bool KeyCombo::hasModifier() const
{
    return std::any_of(_keys.cbegin(), _keys.cend(), [](LogicalKey key) { return isModifier(key); });
}

QStringList KeyCombo::labels() const
{
    QStringList labels;
    for (LogicalKey key : inDisplayOrder(_keys)) {
        labels.append(labelFor(key));
    }
    return labels;
}

QString KeyCombo::label() const
{
    return labels().join(QLatin1Char('+'));
}

QStringList KeyCombo::shownLabels() const
{
    QStringList labels;
    for (LogicalKey key : inDisplayOrder(_keys)) {
        labels.append(shownLabelFor(key));
    }
    return labels;
}

QString KeyCombo::shownLabel() const
{
    return shownLabels().join(QLatin1Char('+'));
}

QString KeyCombo::serialize() const
{
    QStringList ids;
    for (LogicalKey key : _keys) {
        ids.append(QString::number(key.id()));
    }
    return ids.join(QLatin1Char(','));
}

size_t KeyCombo::hashCode() const
{
    size_t hash = 0;
    for (LogicalKey key : _keys) {
        hash ^= qHash(key);
    }
    return hash;
}

bool operator==(const KeyCombo &a, const KeyCombo &b)
{
    if (a._keys.size() != b._keys.size()) {
        return false;
    }
    return std::all_of(a._keys.cbegin(), a._keys.cend(), [&b](LogicalKey key) { return b._keys.contains(key); });
}

size_t qHash(const KeyCombo &combo, size_t seed) noexcept
{
    return combo.hashCode() ^ seed;
}

} // namespace qv

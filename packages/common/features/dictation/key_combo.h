#pragma once

#include "packages/common/features/dictation/logical_key.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace qv {

// The push-to-talk key combination: a set of logical keys that keeps insertion order.
// Two combinations are equal when they hold the same keys, in whatever order.
class KeyCombo {
public:
    // A key given twice counts once, at its first place.
    explicit KeyCombo(const QList<LogicalKey> &keys);

    static KeyCombo control() { return KeyCombo({LogicalKey::control()}); }
    static KeyCombo fn() { return KeyCombo({LogicalKey::fn()}); }
    // The application's default combination: fn alone where every keyboard reports it
    // (macOS); elsewhere keyboards mostly keep fn to themselves, so Control with the
    // Super (meta) key, which every keyboard has. A stored fn combination still works
    // wherever the keyboard maps fn to a key.
    static KeyCombo applicationDefault();

    // The left and right variants of a modifier become the modifier; any other key stays.
    static LogicalKey canonicalize(LogicalKey key);
    // control, alt, shift, meta or fn, either side.
    static bool isModifier(LogicalKey key);

    // Reads the stored text form: decimal ids separated by ",". Pieces that are not
    // integers are dropped, ids are kept exactly as stored (no canonicalisation), and a
    // text without any id gives `fallback` (the default combination in force).
    static KeyCombo deserialize(QStringView text, const KeyCombo &fallback);

    const QList<LogicalKey> &keys() const { return _keys; }
    bool hasModifier() const;

    // Labels in display order: fn, cmd, control, alt, shift, then the other keys in their order.
    QStringList labels() const;
    // The labels joined with "+", e.g. "control+shift+a": the form analytics reports.
    QString label() const;
    // The keys as every screen shows them, in the labels' order, with the names a Linux
    // keyboard and desktop give them: Super, Ctrl, Alt, Shift, Fn, Space, and any other
    // key as its cap reads ("B", "1"). The same in every language, as the catalogue's own
    // texts name the modifiers.
    QStringList shownLabels() const;
    // The shown labels joined with "+", e.g. "Super+Ctrl".
    QString shownLabel() const;
    // The stored text form: the ids in set order, e.g. "8589935088,97".
    QString serialize() const;

    size_t hashCode() const;
    friend bool operator==(const KeyCombo &a, const KeyCombo &b);

private:
    QList<LogicalKey> _keys;
};

size_t qHash(const KeyCombo &combo, size_t seed = 0) noexcept;

} // namespace qv

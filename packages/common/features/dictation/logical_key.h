#pragma once

#include <QString>
#include <QtGlobal>

namespace qv {

// A key of the keyboard by its logical meaning, named by a 64-bit id from the UI
// toolkit's logical key table. A key that types a printable character has the code
// point of its lower-case character as id (a is 97); other keys have the table's ids.
class LogicalKey {
public:
    constexpr explicit LogicalKey(qint64 id) : _id(id) {}

    // The key that types `character` (either case).
    static LogicalKey forCharacter(char32_t character);

    static constexpr LogicalKey control() { return LogicalKey(8589935088); }
    static constexpr LogicalKey shift() { return LogicalKey(8589935090); }
    static constexpr LogicalKey alt() { return LogicalKey(8589935092); }
    static constexpr LogicalKey meta() { return LogicalKey(8589935094); }
    static constexpr LogicalKey fn() { return LogicalKey(4294967558); }
    static constexpr LogicalKey controlLeft() { return LogicalKey(8589934848); }
    static constexpr LogicalKey controlRight() { return LogicalKey(8589934849); }
    static constexpr LogicalKey shiftLeft() { return LogicalKey(8589934850); }
    static constexpr LogicalKey shiftRight() { return LogicalKey(8589934851); }
    static constexpr LogicalKey altLeft() { return LogicalKey(8589934852); }
    static constexpr LogicalKey altRight() { return LogicalKey(8589934853); }
    static constexpr LogicalKey metaLeft() { return LogicalKey(8589934854); }
    static constexpr LogicalKey metaRight() { return LogicalKey(8589934855); }

    constexpr qint64 id() const { return _id; }

    // "Control", "Shift", "Alt", "Meta", "Fn"; the upper-case character of a printable
    // key; empty for an id this table does not know.
    QString keyLabel() const;

    friend constexpr bool operator==(LogicalKey a, LogicalKey b) { return a._id == b._id; }

private:
    qint64 _id;
};

size_t qHash(LogicalKey key, size_t seed = 0) noexcept;

} // namespace qv

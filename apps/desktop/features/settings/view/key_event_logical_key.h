#pragma once

#include "packages/common/features/dictation/logical_key.h"

#include <optional>

class QKeyEvent;

namespace qv {

// The logical key of a Qt key event, the one place where Qt's keys become the ids a
// KeyCombo holds. A key is read as the push-to-talk key monitor reads it: by its key
// code, with no modifier held (Shift+1 is "1", not "!"), when an X11 session tells the
// key code's keysym; from Qt's key otherwise. The sides of control, shift, alt and meta
// come from the keysym; Super counts as meta; fn is known only by its keysym (XF86Fn),
// which few keyboards send. A key that types a character is that character,
// lower-cased. Other keys (function keys, arrows, Enter...) have no id: none.
std::optional<LogicalKey> logicalKeyOf(const QKeyEvent &event);
// The same with the unshifted keysym of the event's key code given (0: unknown).
std::optional<LogicalKey> logicalKeyOf(const QKeyEvent &event, quint32 unshiftedKeysym);

// The native keysyms the mapping reads.
namespace NativeKeysym {
inline constexpr quint32 shiftLeft = 0xffe1;
inline constexpr quint32 shiftRight = 0xffe2;
inline constexpr quint32 controlLeft = 0xffe3;
inline constexpr quint32 controlRight = 0xffe4;
inline constexpr quint32 metaLeft = 0xffe7;
inline constexpr quint32 metaRight = 0xffe8;
inline constexpr quint32 altLeft = 0xffe9;
inline constexpr quint32 altRight = 0xffea;
inline constexpr quint32 superLeft = 0xffeb;
inline constexpr quint32 superRight = 0xffec;
inline constexpr quint32 altGr = 0xfe03; // ISO_Level3_Shift: the right Alt of many layouts
inline constexpr quint32 fn = 0x100811d0; // XF86Fn
} // namespace NativeKeysym

} // namespace qv

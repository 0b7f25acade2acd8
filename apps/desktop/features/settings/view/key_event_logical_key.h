#pragma once

#include "packages/common/features/dictation/logical_key.h"

#include <optional>

class QKeyEvent;

namespace qv {

// The logical key of a Qt key event, the one place where Qt's keys become the ids a
// KeyCombo holds. The sides of control, shift, alt and meta come from the native key
// (the X keysym that xcb and Wayland report); Super counts as meta; fn is known only by
// its native keysym (XF86Fn), which few keyboards send. A key that types a character is
// that character, lower-cased. Other keys (function keys, arrows, Enter...) have no id:
// none.
std::optional<LogicalKey> logicalKeyOf(const QKeyEvent &event);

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

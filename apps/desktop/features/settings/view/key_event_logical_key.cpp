#include "apps/desktop/features/settings/view/key_event_logical_key.h"

#include <QChar>
#include <QKeyEvent>

namespace qv {

namespace {

std::optional<LogicalKey> fromNative(quint32 keysym)
{
    switch (keysym) {
    case NativeKeysym::shiftLeft:
        return LogicalKey::shiftLeft();
    case NativeKeysym::shiftRight:
        return LogicalKey::shiftRight();
    case NativeKeysym::controlLeft:
        return LogicalKey::controlLeft();
    case NativeKeysym::controlRight:
        return LogicalKey::controlRight();
    case NativeKeysym::metaLeft:
    case NativeKeysym::superLeft:
        return LogicalKey::metaLeft();
    case NativeKeysym::metaRight:
    case NativeKeysym::superRight:
        return LogicalKey::metaRight();
    case NativeKeysym::altLeft:
        return LogicalKey::altLeft();
    case NativeKeysym::altRight:
    case NativeKeysym::altGr:
        return LogicalKey::altRight();
    case NativeKeysym::fn:
        return LogicalKey::fn();
    default:
        return std::nullopt;
    }
}

std::optional<LogicalKey> fromQtKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
        return LogicalKey::shift();
    case Qt::Key_Control:
        return LogicalKey::control();
    case Qt::Key_Alt:
        return LogicalKey::alt();
    case Qt::Key_AltGr:
        return LogicalKey::altRight();
    case Qt::Key_Meta:
        return LogicalKey::meta();
    case Qt::Key_Super_L:
        return LogicalKey::metaLeft();
    case Qt::Key_Super_R:
        return LogicalKey::metaRight();
    default:
        break;
    }
    // Qt's keys below its special range are the characters themselves (upper case).
    if (key >= 0x20 && key < 0x01000000 && QChar::isPrint(char32_t(key))) {
        return LogicalKey::forCharacter(char32_t(key));
    }
    return std::nullopt;
}

} // namespace

std::optional<LogicalKey> logicalKeyOf(const QKeyEvent &event)
{
    if (const auto native = fromNative(event.nativeVirtualKey())) {
        return native;
    }
    return fromQtKey(event.key());
}

} // namespace qv

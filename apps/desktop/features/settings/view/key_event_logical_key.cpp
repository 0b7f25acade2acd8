#include "apps/desktop/features/settings/view/key_event_logical_key.h"

#include <QChar>
#include <QGuiApplication>
#include <QKeyEvent>

#ifdef QUORVANE_HAVE_X11_KEYBOARD
#include "platform/keyboard/real/x11_key_table.h"
#endif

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

// A modifier key as the key monitor counts it (Meta, for instance, is an Alt key there).
std::optional<LogicalKey> fromMonitorModifier(quint32 keysym)
{
#ifdef QUORVANE_HAVE_X11_KEYBOARD
    const auto modifier = platform::x11::modifierForKeysym(keysym);
    if (!modifier) {
        return std::nullopt;
    }
    switch (modifier->keyCode) {
    case platform::VirtualKey::shift: return LogicalKey::shiftLeft();
    case platform::VirtualKey::rightShift: return LogicalKey::shiftRight();
    case platform::VirtualKey::control: return LogicalKey::controlLeft();
    case platform::VirtualKey::rightControl: return LogicalKey::controlRight();
    case platform::VirtualKey::option: return LogicalKey::altLeft();
    case platform::VirtualKey::rightOption: return LogicalKey::altRight();
    case platform::VirtualKey::command: return LogicalKey::metaLeft();
    case platform::VirtualKey::rightCommand: return LogicalKey::metaRight();
    case platform::VirtualKey::function: return LogicalKey::fn();
    default: return std::nullopt;
    }
#else
    return fromNative(keysym);
#endif
}

// The character a keysym types, as the key monitor reports it; none for keys that type
// nothing printable.
std::optional<LogicalKey> fromKeysymCharacter(quint32 keysym)
{
    QString characters;
#ifdef QUORVANE_HAVE_X11_KEYBOARD
    characters = platform::x11::charactersForKeysym(keysym).value_or(QString());
#else
    Q_UNUSED(keysym);
#endif
    const QList<uint> codePoints = characters.toLower().toUcs4();
    if (codePoints.size() != 1 || !QChar::isPrint(char32_t(codePoints[0]))) {
        return std::nullopt;
    }
    return LogicalKey::forCharacter(char32_t(codePoints[0]));
}

quint32 sessionUnshiftedKeysym(const QKeyEvent &event)
{
#if defined(QUORVANE_HAVE_X11_KEYBOARD) && QT_CONFIG(xcb)
    if (const auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        return quint32(platform::x11::unshiftedKeysym(x11->display(), event.nativeScanCode()));
    }
#else
    Q_UNUSED(event);
#endif
    return 0;
}

} // namespace

std::optional<LogicalKey> logicalKeyOf(const QKeyEvent &event, quint32 unshiftedKeysym)
{
    if (unshiftedKeysym != 0) {
        if (const auto modifier = fromMonitorModifier(unshiftedKeysym)) {
            return modifier;
        }
        return fromKeysymCharacter(unshiftedKeysym);
    }
    if (const auto native = fromNative(event.nativeVirtualKey())) {
        return native;
    }
    return fromQtKey(event.key());
}

std::optional<LogicalKey> logicalKeyOf(const QKeyEvent &event)
{
    return logicalKeyOf(event, sessionUnshiftedKeysym(event));
}

} // namespace qv

/*
 * Turns a key combination into the portal's trigger string and, separately, reduces the portal's
 * activation signals to one press and one release per hold. Deactivation, loss and a silence
 * timeout all end in release(), which emits only while a hold is under way.
 */
#include "portal_shortcut_hold.h"

namespace qv::platform {

std::optional<QString> portalTrigger(const QStringList &combination)
{
    // The portal's modifier names, in the order its shortcut strings write them.
    static const std::pair<const char *, const char *> modifiers[] = {
        {"control", "CTRL"},
        {"alt", "ALT"},
        {"shift", "SHIFT"},
        {"meta", "LOGO"},
    };
    QStringList held;
    QString key;
    for (const auto &[label, name] : modifiers) {
        if (combination.contains(QLatin1String(label), Qt::CaseInsensitive)) {
            held.append(QLatin1String(name));
        }
    }
    for (const QString &label : combination) {
        const QString lower = label.toLower();
        if (lower == QLatin1String("fn")) {
            return std::nullopt;
        }
        const bool isModifier = std::any_of(std::begin(modifiers), std::end(modifiers),
                                            [&](const auto &modifier) { return lower == QLatin1String(modifier.first); });
        if (isModifier) {
            continue;
        }
        // A second key is refused: with Control, D and K, key already holds "D" when K is reached.
        if (!key.isEmpty() || label.isEmpty()) {
            return std::nullopt;
        }
        key = label == QLatin1String(" ") ? QStringLiteral("space") : label.toUpper();
    }
    if (key.isEmpty()) {
        return std::nullopt;
    }
    // Modifiers were gathered in table order, so Shift, Control, d still gives "CTRL+SHIFT+D".
    held.append(key);
    return held.join(QLatin1Char('+'));
}

PortalShortcutHold::PortalShortcutHold(Clock &clock) : _clock(clock) {}

void PortalShortcutHold::activated()
{
    if (!_held) {
        _held = true;
        _edges.add(HoldEdge::Pressed);
        return;
    }
    // A repeat: the hold goes on for as long as they keep coming.
    _silence = _clock.oneShot(repeatSilence, [this] { release(); });
}

void PortalShortcutHold::deactivated()
{
    release();
}

void PortalShortcutHold::lost()
{
    release();
}

void PortalShortcutHold::release()
{
    // Cancelled first, so a timer left from this hold cannot cut short the next one.
    _silence.cancel();
    if (!_held) {
        return;
    }
    // Cleared before the edge goes out, so a listener asking isHeld() sees false.
    _held = false;
    _edges.add(HoldEdge::Released);
}

} // namespace qv::platform

#include "global_shortcuts_source.h"

#include "runtime/async/spawn.h"

namespace qv::platform {

GlobalShortcutsSource::GlobalShortcutsSource(GlobalShortcutsPortal &portal) : _portal(portal)
{
    _hold = _portal.hold().edges().listen([this](const HoldEdge &edge) {
        _edges.add(edge == HoldEdge::Pressed ? PushToTalkEdge::pressed : PushToTalkEdge::released);
    });
    // Asked once: what the screens say before any combination is bound depends on it.
    spawn(probe(), {}, QStringLiteral("GlobalShortcuts"));
}

QCoro::Task<void> GlobalShortcutsSource::probe()
{
    const std::shared_ptr<bool> alive = _alive;
    GlobalShortcutsPortal &portal = _portal;
    const bool offered = co_await portal.isOffered();
    if (*alive && _offered != offered) {
        _offered = offered;
        _changes.add({});
    }
}

PushToTalkReach GlobalShortcutsSource::reach() const
{
    return _offered.value_or(false) ? PushToTalkReach::combinationWithKey : PushToTalkReach::none;
}

void GlobalShortcutsSource::setCombo(const QStringList &keys)
{
    // The portal ends a hold under way before it binds anew.
    spawn(bind(keys), {}, QStringLiteral("GlobalShortcuts"));
}

QCoro::Task<void> GlobalShortcutsSource::bind(QStringList keys)
{
    const std::shared_ptr<bool> alive = _alive;
    const quint64 generation = ++_generation;
    GlobalShortcutsPortal &portal = _portal;
    _binding.reset();
    const ShortcutBindResult result = co_await portal.bind(keys);
    if (*alive && generation == _generation) {
        _binding = result.binding;
        // A combination of modifiers alone is refused before the desktop is asked: only a
        // binding or a missing portal says whether the desktop offers one.
        if (result.binding == ShortcutBinding::Bound || result.binding == ShortcutBinding::NoPortal) {
            _offered = result.binding == ShortcutBinding::Bound;
        }
        _changes.add({});
    }
}

PushToTalkSight GlobalShortcutsSource::sight(FocusOwner) const
{
    if (_offered == false) {
        return {false, QStringLiteral("the desktop offers no global shortcuts portal")};
    }
    if (!_binding) {
        return {false, QStringLiteral("the desktop's global shortcuts portal has not bound the combination yet")};
    }
    switch (*_binding) {
    case ShortcutBinding::Bound:
        return {true, {}};
    case ShortcutBinding::Unbindable:
        return {false,
                QStringLiteral("the desktop's global shortcuts cannot bind a combination of modifiers alone; "
                               "one with a letter can, such as Control+Alt+D or Super+H"),
                false};
    case ShortcutBinding::NoPortal:
        return {false, QStringLiteral("the desktop offers no global shortcuts portal")};
    case ShortcutBinding::Failed:
        break;
    }
    return {false, QStringLiteral("the desktop's global shortcuts portal did not bind the combination")};
}

} // namespace qv::platform

#pragma once

#include "platform/portals/global_shortcuts_portal.h"
#include "platform/push_to_talk/push_to_talk_source.h"
#include "runtime/async/stream.h"

#include <QStringList>

#include <optional>

namespace qv::platform {

// The push-to-talk combination held through the desktop's GlobalShortcuts portal: it sees
// the combination whatever window has the focus, once the portal has bound it. A
// combination of modifiers alone cannot be bound there; `sight` then says which can.
class GlobalShortcutsSource final : public PushToTalkSource {
public:
    explicit GlobalShortcutsSource(GlobalShortcutsPortal &portal);
    ~GlobalShortcutsSource() override { *_alive = false; }
    GlobalShortcutsSource(const GlobalShortcutsSource &) = delete;
    GlobalShortcutsSource &operator=(const GlobalShortcutsSource &) = delete;

    QString name() const override { return QStringLiteral("global-shortcuts"); }
    void setCombo(const QStringList &keys) override;
    Stream<PushToTalkEdge> edges() override { return _edges.stream(); }
    PushToTalkSight sight(FocusOwner focus) const override;
    // A combination with a key once the desktop has said it offers the portal; none
    // before it answered and where it offers none.
    PushToTalkReach reach() const override;
    // When the desktop says whether it offers the portal, and at every binding's outcome.
    Stream<std::monostate> changes() override { return _changes.stream(); }

    // How the last combination fared; none while the portal has not answered yet.
    std::optional<ShortcutBinding> binding() const { return _binding; }

private:
    QCoro::Task<void> bind(QStringList keys);
    QCoro::Task<void> probe();

    GlobalShortcutsPortal &_portal;
    StreamController<PushToTalkEdge> _edges = StreamController<PushToTalkEdge>::broadcast();
    StreamSubscription _hold;
    StreamController<std::monostate> _changes = StreamController<std::monostate>::broadcast();
    std::optional<ShortcutBinding> _binding;
    // Whether the desktop offers the portal; none until it answered.
    std::optional<bool> _offered;
    quint64 _generation = 0;
    // Shared with the binds under way, which may end after this source.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv::platform

#pragma once

#include "platform/push_to_talk/push_to_talk_source.h"

#include <optional>

namespace qv::platform {

// The press, release or toggle a later start hands over with `--push-to-talk`, so that
// a desktop's own shortcut settings can drive dictation where no other source sees the
// keys (sway's `bindsym --release`, a GNOME custom shortcut as a toggle).
class CommandPushToTalkSource final : public PushToTalkSource {
public:
    // `rememberedAt`: a file that records that a command has arrived once, so that a
    // later run knows the desktop's shortcut is set up; none when empty.
    explicit CommandPushToTalkSource(QString rememberedAt = {});

    // The action named by a start's `--push-to-talk` value ("press", "release",
    // "toggle"); none for any other word.
    static std::optional<PushToTalkEdge> parseAction(const QString &value);
    // The value of `--push-to-talk` among a start's arguments ("--push-to-talk press" or
    // "--push-to-talk=press"), whatever it is; none without the option.
    static std::optional<QString> actionArgument(const QStringList &arguments);

    // Hands on one action that a start passed over.
    void receive(PushToTalkEdge edge);

    QString name() const override;
    // The desktop's shortcut settings choose the keys: nothing to watch here.
    void setCombo(const QStringList &keys) override;
    Stream<PushToTalkEdge> edges() override;
    // Sees every window once a command has arrived, in this run or an earlier one: the
    // desktop runs it whatever has the focus. Before that nothing shows that a shortcut
    // is set up.
    PushToTalkSight sight(FocusOwner focus) const override;
    PushToTalkReach reach() const override { return PushToTalkReach::desktopShortcut; }
    // Once, at the first command of a run that had none before.
    Stream<std::monostate> changes() override { return _changes.stream(); }

private:
    StreamController<PushToTalkEdge> _edges = StreamController<PushToTalkEdge>::broadcast();
    StreamController<std::monostate> _changes = StreamController<std::monostate>::broadcast();
    QString _rememberedAt;
    bool _used = false;
};

} // namespace qv::platform

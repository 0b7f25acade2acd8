#pragma once

#include "platform/keyboard/combo_matcher.h"
#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/real/evdev_keyboard.h"
#include "platform/push_to_talk/push_to_talk_source.h"

#include <QStringList>

#include <memory>

namespace qv::platform {

// The push-to-talk combination watched on the keyboard devices (see EvdevKeyboard): the
// only source that sees a combination of modifiers alone while a native Wayland window
// has the focus. Used only when the user turns it on.
class KeyboardDevicesSource final : public PushToTalkSource {
public:
    explicit KeyboardDevicesSource(std::unique_ptr<EvdevKeyboard> keyboard);

    QString name() const override { return QStringLiteral("keyboard-devices"); }
    void setCombo(const QStringList &keys) override;
    Stream<PushToTalkEdge> edges() override { return _edges.stream(); }
    PushToTalkSight sight(FocusOwner focus) const override;

private:
    std::unique_ptr<EvdevKeyboard> _keyboard;
    StreamController<PushToTalkEdge> _edges = StreamController<PushToTalkEdge>::broadcast();
    ComboMatcher _matcher;
    std::vector<StreamSubscription> _monitors;
};

} // namespace qv::platform

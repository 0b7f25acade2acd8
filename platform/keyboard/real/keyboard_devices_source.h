#pragma once

#include "platform/keyboard/combo_matcher.h"
#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/real/evdev_keyboard.h"
#include "platform/push_to_talk/push_to_talk_source.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace qv::platform {

// The push-to-talk combination watched on the keyboard devices (see EvdevKeyboard): the
// only source that sees a combination of modifiers alone while a native Wayland window
// has the focus. Reads them only while the user has it switched on; switching opens or
// closes the devices at once.
class KeyboardDevicesSource final : public PushToTalkSource {
public:
    using OpenKeyboard = std::function<std::unique_ptr<EvdevKeyboard>()>;

    KeyboardDevicesSource(OpenKeyboard open, bool enabled);

    bool isEnabled() const { return _keyboard != nullptr; }
    // Opens the devices and watches the combination last set on them, or closes them
    // (a combination held there is released).
    void setEnabled(bool enabled);

    QString name() const override { return QStringLiteral("keyboard-devices"); }
    void setCombo(const QStringList &keys) override;
    Stream<PushToTalkEdge> edges() override { return _edges.stream(); }
    PushToTalkSight sight(FocusOwner focus) const override;
    PushToTalkReach reach() const override;
    // At every switch.
    Stream<std::monostate> changes() override { return _changes.stream(); }

private:
    void watch();

    OpenKeyboard _open;
    std::unique_ptr<EvdevKeyboard> _keyboard;
    StreamController<PushToTalkEdge> _edges = StreamController<PushToTalkEdge>::broadcast();
    StreamController<std::monostate> _changes = StreamController<std::monostate>::broadcast();
    ComboMatcher _matcher;
    QStringList _keys;
    std::vector<StreamSubscription> _monitors;
};

} // namespace qv::platform

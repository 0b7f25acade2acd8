#pragma once

#include "platform/keyboard/keyboard.h"
#include "platform/push_to_talk/push_to_talk_source.h"

#include <QSet>
#include <QStringList>

#include <functional>
#include <set>

namespace qv::platform {

// Whether key events make up the push-to-talk combination, for the shortcut monitor and
// every source that reads keys itself: every required modifier (either side) and
// character held is a press; letting go of one is a release; another key pressed
// meanwhile spoils it (cancel) until a required modifier is let go; a character's repeat
// changes nothing.
class ComboMatcher {
public:
    explicit ComboMatcher(std::function<void(PushToTalkEdge)> edge) : _edge(std::move(edge)) {}

    // The app's key names; a combination held under the old names is released.
    void setCombo(const QStringList &names);
    void handle(const KeyEvent &event);
    // Forgets what is held, with no edge: the keys are no longer watched.
    void reset();
    // Whether only modifiers make up the combination (flags-changed events suffice).
    bool modifiersOnly() const { return _requiredCharacters.isEmpty(); }

private:
    void evaluate(ModifierFlags flags);

    std::function<void(PushToTalkEdge)> _edge;
    ModifierFlags _requiredFlags;
    std::set<quint16> _modifierKeyCodes;
    QSet<QString> _requiredCharacters;
    QSet<QString> _heldCharacters;
    bool _isPressed = false;
    bool _isSuppressed = false;
};

} // namespace qv::platform

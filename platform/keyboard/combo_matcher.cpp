#include "combo_matcher.h"

namespace qv::platform {

namespace {

struct ModifierName {
    const char *name;
    ModifierFlag flag;
    quint16 left;
    quint16 right;
};

constexpr ModifierName kModifierNames[] = {
    {"meta", ModifierFlag::Command, VirtualKey::command, VirtualKey::rightCommand},
    {"control", ModifierFlag::Control, VirtualKey::control, VirtualKey::rightControl},
    {"alt", ModifierFlag::Option, VirtualKey::option, VirtualKey::rightOption},
    {"shift", ModifierFlag::Shift, VirtualKey::shift, VirtualKey::rightShift},
    {"fn", ModifierFlag::Function, VirtualKey::function, VirtualKey::function},
};

} // namespace

void ComboMatcher::setCombo(const QStringList &names)
{
    if (_isPressed) {
        _edge(PushToTalkEdge::released);
    }
    _isPressed = false;
    _isSuppressed = false;
    _requiredFlags = {};
    _modifierKeyCodes.clear();
    _requiredCharacters.clear();
    _heldCharacters.clear();
    for (const QString &name : names) {
        const QString lower = name.toLower();
        bool modifier = false;
        for (const ModifierName &entry : kModifierNames) {
            if (lower == QLatin1String(entry.name)) {
                _requiredFlags |= entry.flag;
                _modifierKeyCodes.insert(entry.left);
                _modifierKeyCodes.insert(entry.right);
                modifier = true;
            }
        }
        if (!modifier) {
            _requiredCharacters.insert(lower);
        }
    }
}

void ComboMatcher::reset()
{
    _heldCharacters.clear();
    _isPressed = false;
    _isSuppressed = false;
}

void ComboMatcher::handle(const KeyEvent &event)
{
    if (!_requiredFlags && _requiredCharacters.isEmpty()) {
        return;
    }
    // For modifiers alone only the modifiers are watched: typing meanwhile spoils nothing.
    if (event.type != KeyEventType::FlagsChanged && modifiersOnly()) {
        return;
    }
    if (event.type == KeyEventType::FlagsChanged) {
        if (_modifierKeyCodes.count(event.keyCode) > 0) {
            evaluate(event.modifierFlags);
        }
        return;
    }
    const QString character = event.characters ? event.characters->toLower() : QString();
    if (event.characters && _requiredCharacters.contains(character)) {
        if (event.type == KeyEventType::KeyDown) {
            _heldCharacters.insert(character);
        } else {
            _heldCharacters.remove(character);
        }
        evaluate(event.modifierFlags);
        return;
    }
    if (event.type == KeyEventType::KeyDown && _isPressed && (event.modifierFlags & _requiredFlags) == _requiredFlags) {
        _isPressed = false;
        _isSuppressed = true;
        _edge(PushToTalkEdge::cancelled);
    }
}

void ComboMatcher::evaluate(ModifierFlags flags)
{
    if ((flags & _requiredFlags) != _requiredFlags) {
        _heldCharacters.clear();
        _isSuppressed = false;
        if (_isPressed) {
            _isPressed = false;
            _edge(PushToTalkEdge::released);
        }
        return;
    }
    if (_isSuppressed) {
        if (_isPressed) {
            _isPressed = false;
            _edge(PushToTalkEdge::released);
        }
        return;
    }
    bool held = true;
    for (const QString &character : _requiredCharacters) {
        held = held && _heldCharacters.contains(character);
    }
    if (held != _isPressed) {
        _isPressed = held;
        _edge(held ? PushToTalkEdge::pressed : PushToTalkEdge::released);
    }
}

} // namespace qv::platform

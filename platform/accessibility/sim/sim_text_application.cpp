#include "sim_text_application.h"

namespace qv::platform {

namespace {

using Self = std::weak_ptr<SimTextApplication *>;

// Answers nothing: an application that does not take part in accessibility.
class SilentElement final : public AccessibilityElement {
public:
    std::optional<AccessibilityValue> copyAttribute(const QString &) const override { return std::nullopt; }
    bool setAttribute(const QString &, const AccessibilityValue &) override { return false; }
};

SimTextApplication *alive(const Self &self)
{
    const auto locked = self.lock();
    return locked ? *locked : nullptr;
}

class FieldElement final : public AccessibilityElement {
public:
    explicit FieldElement(Self self) : _self(std::move(self)) {}

    std::optional<AccessibilityValue> copyAttribute(const QString &name) const override
    {
        SimTextApplication *app = alive(_self);
        if (!app || !app->accessible || !app->hasFocusedField) {
            return std::nullopt;
        }
        if (name == AccessibilityAttribute::role()) {
            return app->terminal ? AccessibilityRole::terminal() : AccessibilityRole::textField();
        }
        if (name == AccessibilityAttribute::subrole() && app->secure) {
            return QStringLiteral("AXSecureTextField");
        }
        if (app->secure) {
            return std::nullopt;
        }
        if (name == AccessibilityAttribute::value()) {
            return app->text;
        }
        if (name == AccessibilityAttribute::selectedTextRange()) {
            return app->selection;
        }
        if (name == AccessibilityAttribute::selectedText() && app->reportsSelectedText) {
            return app->selectedText();
        }
        return std::nullopt;
    }

    bool setAttribute(const QString &name, const AccessibilityValue &value) override
    {
        SimTextApplication *app = alive(_self);
        if (!app || !app->accessible || app->secure || !app->acceptsAccessibilityWrites) {
            return false;
        }
        if (name == AccessibilityAttribute::value() && std::holds_alternative<QString>(value)) {
            app->text = std::get<QString>(value);
            app->placeCaret(app->text.size());
            return true;
        }
        // What the user selected is replaced; with only a caret the text goes in there.
        if (name == AccessibilityAttribute::selectedText() && std::holds_alternative<QString>(value)) {
            const QString &inserted = std::get<QString>(value);
            app->text.replace(app->selection.location, app->selection.length, inserted);
            app->placeCaret(app->selection.location + inserted.size());
            return true;
        }
        return false;
    }

private:
    Self _self;
};

class ApplicationElement final : public AccessibilityElement {
public:
    explicit ApplicationElement(Self self) : _self(std::move(self)) {}

    std::optional<AccessibilityValue> copyAttribute(const QString &name) const override
    {
        SimTextApplication *app = alive(_self);
        if (!app || !app->accessible) {
            return std::nullopt;
        }
        if (name == AccessibilityAttribute::role()) {
            return QStringLiteral("AXApplication");
        }
        if (name == AccessibilityAttribute::focusedElement() && app->hasFocusedField) {
            return std::shared_ptr<AccessibilityElement>(std::make_shared<FieldElement>(_self));
        }
        return std::nullopt;
    }

    bool setAttribute(const QString &name, const AccessibilityValue &) override
    {
        SimTextApplication *app = alive(_self);
        if (!app) {
            return false;
        }
        if (name == AccessibilityAttribute::manualAccessibility()) {
            ++app->manualAccessibilityRequests;
        }
        return app->accessible && app->acceptsAccessibilityWrites;
    }

private:
    Self _self;
};

} // namespace

SimTextApplication::SimTextApplication(RunningApplication application, SimKeyboard &keyboard, SimPasteboard &pasteboard,
                                       SimWorkspace &workspace, Clock &clock)
    : _application(std::move(application))
    , _pasteboard(pasteboard)
    , _workspace(workspace)
    , _clock(clock)
    , _self(std::make_shared<SimTextApplication *>(this))
{
    _keystrokes = keyboard.keystrokes().listen([this](const SimKeystroke &keystroke) { this->keystroke(keystroke); });
}

SimTextApplication::~SimTextApplication() = default;

QString SimTextApplication::selectedText() const
{
    return text.mid(selection.location, selection.length);
}

bool SimTextApplication::isFrontmost() const
{
    return _workspace.frontmostApplication() == _application;
}

std::shared_ptr<AccessibilityElement> SimTextApplication::applicationElement()
{
    return std::make_shared<ApplicationElement>(_self);
}

void SimTextApplication::keystroke(const SimKeystroke &keystroke)
{
    if (!isFrontmost() || keystroke.flags != ModifierFlags(ModifierFlag::Command)) {
        return;
    }
    if (keystroke.keyCode == VirtualKey::c) {
        copy();
    } else if (keystroke.keyCode == VirtualKey::v) {
        bool first = true;
        for (const auto delay : pasteReads) {
            _timers.push_back(_clock.oneShot(delay, [this, first] { pasteRead(first); }));
            first = false;
        }
    }
}

void SimTextApplication::copy()
{
    if (!hasFocusedField || secure) {
        return;
    }
    QString copied = selectedText();
    if (copied.isEmpty() && copiesLineWithoutSelection) {
        // The line the caret is on, with its line break.
        const qint64 caret = selection.location;
        const qint64 start = text.lastIndexOf(QLatin1Char('\n'), caret - 1) + 1;
        const qint64 end = text.indexOf(QLatin1Char('\n'), caret);
        copied = end < 0 ? text.mid(start) + QLatin1Char('\n') : text.mid(start, end - start + 1);
    }
    if (copied.isEmpty()) {
        return;
    }
    ++copies;
    _pasteboard.copyString(copied);
}

void SimTextApplication::pasteRead(bool first)
{
    const std::optional<QString> read = _pasteboard.pasteString();
    pasteReadResults.push_back(read);
    if (first && read && hasFocusedField) {
        typeOverSelection(*read);
    }
}

void SimTextApplication::typeOverSelection(const QString &typed)
{
    text.replace(selection.location, selection.length, typed);
    placeCaret(selection.location + typed.size());
}

void SimAccessibility::add(SimTextApplication &application)
{
    _applications[application.application().pid] = &application;
}

void SimAccessibility::remove(const SimTextApplication &application)
{
    _applications.erase(application.application().pid);
}

std::shared_ptr<AccessibilityElement> SimAccessibility::applicationElement(qint64 pid)
{
    const auto found = _applications.find(pid);
    if (found == _applications.end()) {
        return std::make_shared<SilentElement>();
    }
    return found->second->applicationElement();
}

} // namespace qv::platform

#include "apps/desktop/features/settings/view/wayland_push_to_talk_parts.h"

#include "apps/desktop/features/settings/widgets/settings_section.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"
#include "runtime/async/spawn.h"
#include "runtime/channels/channel_errors.h"

#include <QCheckBox>
#include <QPointer>
#include <QVBoxLayout>

namespace qv {

namespace {

void styleAsNote(QLabel *label, QWidget *parent, bool error)
{
    const ThemeDataContainer &theme = themeOf(parent);
    TextStyle style = theme.typography[TextSlot::bodySmall];
    style.color = error ? theme.colorScheme.error : theme.colorScheme.onSurface;
    applyTextStyle(label, style);
    label->setWordWrap(true);
    // The texts show commands and placeholders such as <you>, never markup.
    label->setTextFormat(Qt::PlainText);
}

} // namespace

WaylandShortcutNote::WaylandShortcutNote(PushToTalkShortcutService &shortcuts, QWidget *parent)
    : QLabel(parent), _shortcuts(shortcuts)
{
    setObjectName(QStringLiteral("WaylandShortcutNote"));
    styleAsNote(this, parent, true);
    setContentsMargins(0, 8, 0, 0);
    _sources = _shortcuts.sources().changes().listen([this](const std::optional<PushToTalkSources> &) { render(); });
    // While a combination is recorded the native side holds none: what it says then is
    // about no combination.
    _capturing = _shortcuts.capturing().changes().listen([this](const bool &) { render(); });
    followTexts(this, [this] { render(); });
}

WaylandShortcutNote::~WaylandShortcutNote()
{
    _sources.cancel();
    _capturing.cancel();
}

void WaylandShortcutNote::render()
{
    const std::optional<PushToTalkSources> &sources = _shortcuts.sources().value();
    _applies = !_shortcuts.capturing().value() && sources && sources->desktopCannotBind();
    setText(textsAt(this).common().settings().pushToTalk().waylandUnbindable());
    setVisible(_applies);
}

QCoro::Task<void> switchDevices(QPointer<KeyboardDevicesSection> section, bool on)
{
    PushToTalkShortcutService &shortcuts = section->_shortcuts;
    section->_switching = true;
    KeyboardDevicesSection::Refusal refusal = KeyboardDevicesSection::Refusal::none;
    std::exception_ptr failure;
    try {
        co_await shortcuts.setReadKeyboardDevices(on);
    } catch (const PlatformException &e) {
        refusal = e.code() == u"not-in-input-group" ? KeyboardDevicesSection::Refusal::notInInputGroup
                                                     : KeyboardDevicesSection::Refusal::failed;
        failure = std::current_exception();
    } catch (...) {
        refusal = KeyboardDevicesSection::Refusal::failed;
        failure = std::current_exception();
    }
    if (!section) {
        co_return;
    }
    section->_switching = false;
    section->_refusal = refusal;
    section->render();
    if (failure && refusal == KeyboardDevicesSection::Refusal::failed) {
        // Not the user's doing: the failure is reported besides being shown.
        std::rethrow_exception(failure);
    }
}

KeyboardDevicesSection::KeyboardDevicesSection(PushToTalkShortcutService &shortcuts, std::weak_ptr<ErrorReporter> errors,
                                               QWidget *parent)
    : QWidget(parent), _shortcuts(shortcuts), _errors(std::move(errors))
{
    setObjectName(QStringLiteral("KeyboardDevicesSection"));
    _checkbox = new QCheckBox;
    _checkbox->setObjectName(QStringLiteral("settings-keyboard-devices"));
    _checkbox->setCursor(Qt::PointingHandCursor);
    pressOnEnter(_checkbox);
    setFocusRingRadius(_checkbox, 4);
    _message = new QLabel;
    _message->setObjectName(QStringLiteral("KeyboardDevicesMessage"));
    styleAsNote(_message, parent, true);
    _section = new SettingsSection({.title = QString(), .description = QString(), .below = _message, .right = _checkbox}, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 16, 0, 0);
    layout->addWidget(_section);
    // `clicked` comes from the user only; what the native side says is shown quietly.
    connect(_checkbox, &QCheckBox::clicked, this, [this](bool checked) {
        _refusal = Refusal::none;
        spawn(switchDevices(QPointer<KeyboardDevicesSection>(this), checked), _errors,
              QStringLiteral("KeyboardDevicesSection"));
    });
    _sources = _shortcuts.sources().changes().listen([this](const std::optional<PushToTalkSources> &) { render(); });
    followTexts(this, [this] { render(); });
}

KeyboardDevicesSection::~KeyboardDevicesSection()
{
    _sources.cancel();
}

void KeyboardDevicesSection::render()
{
    const auto &texts = textsAt(this).common().settings().pushToTalk();
    _section->setTexts(texts.keyboardDevices(), texts.keyboardDevicesDescription());
    const std::optional<PushToTalkSources> &sources = _shortcuts.sources().value();
    // Only a Wayland session's native side describes its sources.
    setVisible(sources.has_value());
    if (!sources) {
        return;
    }
    const PushToTalkSourceInfo *devices = sources->find(PushToTalkSourceInfo::Reach::any);
    if (!_switching) {
        const QSignalBlocker quiet(_checkbox);
        _checkbox->setChecked(devices != nullptr);
    }
    QString message;
    switch (_refusal) {
    case Refusal::notInInputGroup:
        message = texts.keyboardDevicesNotInGroup();
        break;
    case Refusal::failed:
        message = textsAt(this).app().error().message();
        break;
    case Refusal::none:
        if (devices && !devices->sees) {
            message = texts.keyboardDevicesUnreadable();
        }
        break;
    }
    _message->setText(message);
    _message->setVisible(!message.isEmpty());
}

} // namespace qv

#include "apps/desktop/features/settings/view/push_to_talk_settings_section.h"

#include "apps/desktop/features/settings/bloc/push_to_talk_shortcut_cubit.h"
#include "apps/desktop/features/settings/view/key_event_logical_key.h"
#include "apps/desktop/features/settings/view/settings_view_context.h"
#include "apps/desktop/features/settings/widgets/settings_section.h"
#include "apps/desktop/features/settings/widgets/settings_text_colors.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/toast_notification.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

namespace {

QString rgba(QColor color, qreal opacity)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(qRound(255 * color.alphaF() * opacity));
}

// One key cap.
QLabel *keyTile(const QString &label, QWidget *parent)
{
    const ThemeDataContainer &theme = themeOf(parent);
    auto *tile = new QLabel(label, parent);
    tile->setObjectName(QStringLiteral("KeyTile"));
    TextStyle style = FixedTypeScaleStyle::tweak(theme.typography[TextSlot::bodySmall], parent, std::nullopt, 600);
    style.color = SettingsTextColors::primary(parent);
    applyTextStyle(tile, style);
    // The theme carries neither surface-container nor outline-variant colours: the plain
    // surface and on-background stand in.
    tile->setStyleSheet(QStringLiteral("#KeyTile { background: %1; border: 1px solid %2; border-radius: 6px;"
                                       " padding: 3px 8px; color: %3; }")
                            .arg(rgba(theme.colorScheme.surface, 0.6), rgba(theme.colorScheme.onBackground, 0.3),
                                 style.color.name()));
    auto *shadow = new QGraphicsDropShadowEffect(tile);
    shadow->setBlurRadius(2);
    shadow->setOffset(0, 1);
    shadow->setColor(QColor(0, 0, 0, 20));
    tile->setGraphicsEffect(shadow);
    return tile;
}

// The theme has no surface-container colours, and its plain surface is the dialog's own
// white, on which a button would not show: a light grey of the surface stands in.
QColor containerFill(const ThemeDataContainer &theme)
{
    return theme.colorScheme.surface.darker(108);
}

QStringList labelsOf(const QList<LogicalKey> &keys)
{
    return KeyCombo(keys).labels();
}

} // namespace

KeyTiles::KeyTiles(const QStringList &labels, QWidget *parent) : QWidget(parent), _labels(labels)
{
    setObjectName(QStringLiteral("KeyTiles"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(4);
    for (const QString &label : labels) {
        row->addWidget(keyTile(label, this));
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

ShortcutEditor::ShortcutEditor(PushToTalkShortcutService &shortcuts, std::function<void(const KeyCombo &)> onAccepted,
                               QWidget *parent)
    : QWidget(parent), _shortcuts(shortcuts), _onAccepted(std::move(onAccepted))
{
    setObjectName(QStringLiteral("ShortcutEditor"));
    // The editor takes the keys only while recording, from "Change"; Tab stops at the button.
    setFocusPolicy(Qt::ClickFocus);
    const ThemeDataContainer &theme = themeOf(parent);

    auto *control = new QWidget;
    auto *column = new QVBoxLayout(control);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    _display = new QWidget(control);
    _display->setObjectName(QStringLiteral("ShortcutDisplay"));
    auto *displayLayout = new QHBoxLayout(_display);
    displayLayout->setContentsMargins(0, 0, 0, 0);
    displayLayout->setSpacing(8);
    _button = new QPushButton(control);
    _button->setObjectName(QStringLiteral("ShortcutChangeButton"));
    _button->setCursor(Qt::PointingHandCursor);
    pressOnEnter(_button);
    setFocusRingRadius(_button, 10);
    // While recording, the focus ring stays on the button, which then reads "Cancel".
    setFocusRingTarget(this, _button);
    TextStyle buttonStyle = theme.typography[TextSlot::labelLarge];
    buttonStyle.color = SettingsTextColors::primary(parent);
    applyTextStyle(_button, buttonStyle);
    _button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px;"
                                          " padding: 14px 24px; font-family: \"%3\"; font-size: %4px; font-weight: %5; }"
                                          " QPushButton:hover { background: %6; }")
                               .arg(containerFill(theme).name(), buttonStyle.color.name(), buttonStyle.family)
                               .arg(buttonStyle.size)
                               .arg(buttonStyle.weight)
                               .arg(containerFill(theme).darker(106).name()));
    connect(_button, &QPushButton::clicked, this, [this] {
        if (_capturing) {
            cancelCapture();
        } else {
            startCapture();
        }
    });
    row->addWidget(_display, 1);
    row->addWidget(_button, 0, Qt::AlignVCenter);
    column->addLayout(row);
    // The gap above the message shows only with it.
    _message = new QLabel(control);
    _message->setObjectName(QStringLiteral("ShortcutModifierMessage"));
    _message->setContentsMargins(0, 8, 0, 0);
    _message->setWordWrap(true);
    TextStyle messageStyle = theme.typography[TextSlot::bodySmall];
    messageStyle.color = theme.colorScheme.error;
    applyTextStyle(_message, messageStyle);
    column->addWidget(_message);

    _section = new SettingsSection({.title = QString(), .below = control}, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_section);

    _comboChanges = _shortcuts.combo().changes().listen([this](const KeyCombo &) { render(); });
    followTexts(this, [this] { render(); });
}

ShortcutEditor::~ShortcutEditor()
{
    _comboChanges.cancel();
    // Closing while recording gives the push-to-talk keys back to the monitor.
    try {
        _shortcuts.capturing().setValue(false);
    } catch (const StateError &) {
        // The service is already gone with the session: there is nothing to give back.
    }
}

QStringList ShortcutEditor::shownLabels() const
{
    QStringList labels;
    for (const KeyTiles *tiles : _display->findChildren<KeyTiles *>()) {
        labels += tiles->labels();
    }
    return labels;
}

void ShortcutEditor::startCapture()
{
    _shownKeys.clear();
    _attemptKeys.clear();
    _heldKeys.clear();
    _refused = false;
    _shortcuts.capturing().setValue(true);
    _capturing = true;
    _modifierMissing = false;
    render();
    setFocus(Qt::OtherFocusReason);
}

void ShortcutEditor::cancelCapture()
{
    _shortcuts.capturing().setValue(false);
    _capturing = false;
    // The message spoke of the attempt just abandoned, not of the combination shown again.
    _modifierMissing = false;
    _refused = false;
    render();
    giveFocusBack();
}

void ShortcutEditor::giveFocusBack()
{
    // The keyboard goes on from the button that began the recording.
    if (hasFocus()) {
        _button->setFocus(Qt::OtherFocusReason);
    }
}

bool ShortcutEditor::event(QEvent *event)
{
    if (_capturing) {
        switch (event->type()) {
        case QEvent::ShortcutOverride:
            // While recording, no shortcut of the screen acts on the keys.
            event->accept();
            return true;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            return handleKey(static_cast<QKeyEvent *>(event));
        default:
            break;
        }
    }
    return QWidget::event(event);
}

bool ShortcutEditor::handleKey(QKeyEvent *event)
{
    event->accept();
    if (event->isAutoRepeat()) {
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        if (event->key() == Qt::Key_Escape) {
            cancelCapture();
            return true;
        }
        const std::optional<LogicalKey> key = logicalKeyOf(*event);
        if (!key) {
            // The key monitor cannot report this key (a function key, say): no combination
            // can hold it, whatever is held with it.
            refuseAttempt();
            return true;
        }
        const LogicalKey canonical = KeyCombo::canonicalize(*key);
        if (_refused) {
            // A new attempt, with the keys still held from the refused one.
            _refused = false;
            _attemptKeys = _heldKeys;
            _shownKeys = _heldKeys;
        }
        if (!_heldKeys.contains(canonical)) {
            _heldKeys.append(canonical);
        }
        if (!_shownKeys.contains(canonical)) {
            _shownKeys.append(canonical);
        }
        if (!_attemptKeys.contains(canonical)) {
            _attemptKeys.append(canonical);
        }
        render();
        return true;
    }
    // Only keys pressed while recording count: the release of a key held from before (the
    // Enter that pressed "Change") ends nothing.
    const std::optional<LogicalKey> key = logicalKeyOf(*event);
    if (!key || !_heldKeys.removeAll(KeyCombo::canonicalize(*key))) {
        return true;
    }
    if (_refused) {
        // The refused attempt's keys coming up end nothing.
        return true;
    }
    finishCapture();
    return true;
}

void ShortcutEditor::refuseAttempt()
{
    _refused = true;
    _attemptKeys.clear();
    _shownKeys.clear();
    _modifierMissing = false;
    render();
}

void ShortcutEditor::finishCapture()
{
    const KeyCombo combo(_attemptKeys);
    _attemptKeys.clear();
    if (combo.hasModifier()) {
        if (_onAccepted) {
            _onAccepted(combo);
        }
        _shortcuts.capturing().setValue(false);
        _capturing = false;
        _modifierMissing = false;
    } else {
        _modifierMissing = true;
    }
    render();
    if (!_capturing) {
        giveFocusBack();
    }
}

void ShortcutEditor::render()
{
    const Translations &t = textsAt(this);
    const auto &texts = t.common().settings().pushToTalk();
    _section->setTexts(t.common().settings().shortcuts().title(), std::nullopt);
    _button->setText(_capturing ? t.app().cancel() : texts.change());
    _message->setText(texts.modifierRequired());
    _message->setVisible(_modifierMissing);

    QLayout *layout = _display->layout();
    while (QLayoutItem *item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const ThemeDataContainer &theme = themeOf(this);
    auto text = [&](const QString &value, TextSlot slot) {
        auto *label = new QLabel(value, _display);
        TextStyle style = theme.typography[slot];
        style.color = SettingsTextColors::primary(this);
        applyTextStyle(label, style);
        return label;
    };
    if (!_capturing) {
        layout->addWidget(text(texts.hold(), TextSlot::bodyMedium));
        layout->addWidget(new KeyTiles(_shortcuts.combo().value().labels(), _display));
        layout->addWidget(text(texts.andSpeak(), TextSlot::bodyMedium));
    } else if (_shownKeys.isEmpty()) {
        auto *prompt = text(texts.pressKey(), TextSlot::bodyMedium);
        prompt->setObjectName(QStringLiteral("ShortcutPrompt"));
        layout->addWidget(prompt);
    } else {
        layout->addWidget(new KeyTiles(labelsOf(_shownKeys), _display));
    }
    static_cast<QHBoxLayout *>(layout)->addStretch(1);
}

PushToTalkSettingsSection::PushToTalkSettingsSection(QWidget *parent)
    : ProviderScope(
          {provide<PushToTalkShortcutCubit>(
              [](ProviderScope &scope) {
                  const SettingsViewContext &context = read<SettingsViewContext>(&scope);
                  UserSettingsRepository &store = read<UserSettingsRepository>(&scope);
                  return std::make_shared<PushToTalkShortcutCubit>(store.shared_from_this(), *context.shortcuts,
                                                                   context.observer);
              },
              closeOnRelease<PushToTalkShortcutCubit>({}))},
          parent)
{
    setObjectName(QStringLiteral("PushToTalkSettingsSection"));
    const SettingsViewContext &context = read<SettingsViewContext>(this);
    PushToTalkShortcutCubit &cubit = read<PushToTalkShortcutCubit>(this);
    const std::weak_ptr<ErrorReporter> errors = context.errors;
    PushToTalkShortcutCubit *holder = &cubit;
    _editor = new ShortcutEditor(
        *context.shortcuts,
        [holder, errors](const KeyCombo &combo) { spawn(holder->save(combo), errors, QStringLiteral("PushToTalkShortcutCubit")); },
        this);
    setContent(_editor);
    QPointer<QWidget> self(this);
    _states = cubit.stream().listen([self](const PushToTalkShortcutState &state) {
        if (state.status == AsyncCommandStatus::error && self) {
            showToastNotification(self, textsAt(self).app().error().message());
        }
    });
}

PushToTalkSettingsSection::~PushToTalkSettingsSection()
{
    _states.cancel();
}

} // namespace qv

/*
 * Builds the page on which personal attributes are read and edited, one row per attribute
 * definition. States flow down: the page passes each cubit state to its rows, a row opens or
 * closes its form accordingly, and the form passes value and status on to its save button. Actions
 * flow up: a row's button asks the cubit to select an attribute and the save button asks it to
 * store the text, while the widgets follow only once a new state arrives. Each row keeps its last
 * state, so its texts can be redone without a new one.
 */
#include "apps/desktop/features/settings/report/personal_data_settings_view.h"

#include "apps/desktop/features/settings/view/settings_view_context.h"
#include "apps/desktop/features/settings/widgets/settings_section.h"
#include "apps/desktop/features/settings/widgets/settings_text_colors.h"
#include "packages/common/widgets/async_status_view.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/custom_text_form_field.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/progress_indicator.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"
#include "runtime/async/spawn.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace qv {

namespace {

// Turns a catalogue reference into display text. A key with no entry is returned itself, so the
// gap shows up as the key; a plain entry is returned as it is, and the parameters are then
// ignored.
QString catalogueString(const Translations &t, const CatalogueText &text)
{
    const std::optional<CatalogueEntry> entry = t[text.key];
    if (!entry) {
        return text.key;
    }
    if (const QString *plain = std::get_if<QString>(&*entry)) {
        return *plain;
    }
    Arguments arguments;
    for (auto it = text.parameters.cbegin(); it != text.parameters.cend(); ++it) {
        arguments.insert(it.key(), it.value());
    }
    // What is not plain text has to be a builder here, since std::get throws
    // std::bad_variant_access for another alternative.
    return std::get<EntryBuilder>(*entry).text(arguments);
}

// Needs a SettingsViewContext provided at or above the widget. The result is weak, so callbacks
// that keep it do not prolong the reporter's life.
std::weak_ptr<ErrorReporter> errorsAt(const QWidget *widget)
{
    return ProviderScope::read<SettingsViewContext>(widget).errors;
}

} // namespace

// Sets neither the text, the ring's visibility nor the enabled state; these come from render, so
// the creator has to call it once before the button is seen, as the form's constructor does.
UpdateUserAttributeButton::UpdateUserAttributeButton(QString label, std::function<void()> onSave, QWidget *parent)
    : QPushButton(parent), _label(std::move(label)), _progress(new CircularProgressIndicator(15, 2, this))
{
    setObjectName(QStringLiteral("UpdateUserAttributeButton"));
    setButtonVariant(this, ButtonVariant::filled);
    setCursor(Qt::PointingHandCursor);
    pressOnEnter(this);
    // The button draws its own text, so the theme's colours (also the disabled ones) hold;
    // while a save runs the text gives way to the ring.
    auto *content = new QHBoxLayout(this);
    content->setContentsMargins(0, 0, 0, 0);
    content->setAlignment(Qt::AlignCenter);
    _progress->setColor(Qt::white);
    // The ring is a child lying over the button; letting mouse events through makes a press on it
    // count as a press on the button.
    _progress->setAttribute(Qt::WA_TransparentForMouseEvents);
    content->addWidget(_progress);
    // A fixed 182 pixels, so the button keeps its width when the label gives way to the ring or
    // the retry text.
    setFixedWidth(150 + 32);
    setMinimumHeight(36);
    // The form validates on every change and accepts every text: a press saves.
    connect(this, &QPushButton::clicked, this, [onSave = std::move(onSave)] { onSave(); });
}

// The enabled state depends on the two texts alone. With the opening value "Ann", typing "Anna"
// enables the button, and going back to "Ann" disables it again, even after a failed save. The
// status decides only what is drawn.
void UpdateUserAttributeButton::render(const QString &initialValue, const QString &currentValue, AsyncCommandStatus status)
{
    setEnabled(currentValue != initialValue);
    const bool running = status == AsyncCommandStatus::running;
    _progress->setVisible(running);
    if (running) {
        setText(QString());
    } else if (status == AsyncCommandStatus::error) {
        setText(textsAt(this).common().settings().userAttributeEditFormWidget().retry().message());
    } else {
        setText(_label);
    }
}

QString UpdateUserAttributeButton::shownText() const
{
    return text();
}

// The form keeps the definition pointer, and its save callback keeps the cubit pointer, without
// owning either, so both must outlive it.
UserAttributeEditForm::UserAttributeEditForm(const UserAttributeDefinition *definition, const QString &value,
                                             UserAttributesCubit *cubit, QWidget *parent)
    : QWidget(parent), _definition(definition), _value(value), _instructions(new QLabel(this))
{
    setObjectName(QStringLiteral("UserAttributeEditForm"));
    const Translations &t = textsAt(parent);
    _instructions->setWordWrap(true);
    TextStyle instructionsStyle = themeOf(parent).typography[TextSlot::bodyMedium];
    instructionsStyle.color = SettingsTextColors::secondary(parent);
    applyTextStyle(_instructions, instructionsStyle);
    _instructions->setText(definition->instructions ? catalogueString(t, *definition->instructions) : QString());

    // No limit, or a limit above one, gives a multiline field: an empty maxLines opens with four
    // lines, 3 with three, and only 1 (or less) gives the one-line keyboard type.
    const bool multiline = !definition->maxLines || *definition->maxLines > 1;
    // Each edit renders again with the stored value and status, so the save button compares the
    // new text with an unchanged opening value. The validator returns an empty optional, meaning
    // no error, for every text.
    _field = new CustomTextFormField({.labelText = catalogueString(t, definition->label),
                                      .text = value,
                                      .onChanged = [this](const QString &) { render(_value, _status); },
                                      .validator = [](const QString &) { return std::optional<QString>(); },
                                      .keyboardType = multiline ? KeyboardType::multiline : KeyboardType::text,
                                      // An unlimited field starts four lines tall.
                                      .maxLines = definition->maxLines.value_or(4),
                                      .maxLength = definition->maxLength,
                                      .hintText = QString()},
                                     this);
    const std::weak_ptr<ErrorReporter> errors = errorsAt(parent);
    _save = new UpdateUserAttributeButton(
        t.app().save(),
        [this, cubit, definition, errors] {
            if (_field->validate()) {
                // The save is started and not awaited. Its progress comes back as the updateStatus
                // of later states, which the row hands to render.
                spawn(cubit->updateUserAttribute(_field->text(), definition), errors, QStringLiteral("UserAttributesCubit"));
            }
        },
        this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_instructions);
    layout->addSpacing(16);
    layout->addWidget(_field);
    layout->addSpacing(16);
    layout->addWidget(_save, 0, Qt::AlignLeft);
    // Enter in a one-line field saves, as the button does; in a longer one it starts a line.
    if (auto *line = qobject_cast<QLineEdit *>(_field->input())) {
        // Going through click() gives Enter the same path as a mouse press, and the check means
        // that an unchanged text is not saved. With _save as the context object, the connection
        // ends when the button is destroyed.
        connect(line, &QLineEdit::returnPressed, _save, [this] {
            if (_save->isEnabled()) {
                _save->click();
            }
        });
    }
    // Comes last because render reads both _field and _save, which have no value until they are
    // assigned above.
    render(value, AsyncCommandStatus::initial);
}

// Both arguments are stored because the field's change callback renders with them later. After
// "Ann" was edited to "Anna" and saved, a state with the value "Anna" makes the two texts equal,
// and the button goes back to disabled.
void UserAttributeEditForm::render(const QString &value, AsyncCommandStatus status)
{
    _value = value;
    _status = status;
    _save->render(_value, _field->text(), _status);
}

// Lays out the fixed parts of a row; the edit form is added only by render. The definition pointer
// is kept and also serves as the row's identity, so it must stay valid as long as the row does. A
// read-only definition gets no button, hence the null checks on _button elsewhere.
AttributeListItem::AttributeListItem(const UserAttributeDefinition *definition, UserAttributesCubit *cubit,
                                     QWidget *parent)
    : QWidget(parent), _definition(definition), _cubit(cubit), _label(new QLabel(this)), _value(new QLabel(this))
{
    setObjectName(QStringLiteral("AttributeListItem-") + definition->key);
    const ThemeDataContainer &theme = themeOf(parent);
    TextStyle labelStyle = theme.typography[TextSlot::labelLarge];
    labelStyle.color = SettingsTextColors::primary(parent);
    applyTextStyle(_label, labelStyle);
    _label->setTextFormat(Qt::PlainText);
    TextStyle valueStyle = theme.typography[TextSlot::bodyMedium];
    valueStyle.color = SettingsTextColors::primary(parent);
    applyTextStyle(_value, valueStyle);
    // By default QLabel guesses the format, and a value that looks like markup would be drawn as
    // rich text instead of the characters the user typed.
    _value->setTextFormat(Qt::PlainText);
    _value->setWordWrap(true);
    _value->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(_label, 1);
    if (!definition->isReadOnly) {
        _button = new QPushButton(this);
        _button->setObjectName(QStringLiteral("UserAttributeHeaderButton"));
        setButtonVariant(_button, ButtonVariant::text);
        _button->setCursor(Qt::PointingHandCursor);
        connect(_button, &QPushButton::clicked, this, [this] {
            // One button both opens and closes: if this row is the selected one, null is sent to
            // end the editing, otherwise this row's definition. The form itself is left alone
            // until the cubit's next state reaches render.
            _cubit->editAttribute(_last.selectedAttribute == _definition ? nullptr : _definition);
        });
        pressOnEnter(_button);
        header->addWidget(_button);
    }
    // Every row's header as tall as one with a button, so the rows line up.
    _label->setMinimumHeight(theme.buttons.text.minimumHeight);
    auto *divider = new QFrame(this);
    divider->setFixedHeight(1);
    // HexArgb keeps the colour's alpha, which the default name format would drop.
    divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(theme.divider.color.name(QColor::HexArgb)));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addLayout(header);
    layout->addWidget(_value);
    layout->addSpacing(8);
    layout->addWidget(divider);
    followTexts(this, [this] { retranslate(); });
}

// Sets the texts that depend on the language, working from _last alone, so it can run without a
// new state. Render calls it too, because the button's caption and the accessible names also
// depend on the value and the selection.
void AttributeListItem::retranslate()
{
    const Translations &t = textsAt(this);
    const QString label = catalogueString(t, _definition->label);
    _label->setToolTip(label);
    _label->setText(label);
    // The value is read with its label; a missing one is only the label, and its "-"
    // takes no focus.
    const QString value = _last.valueOf(_definition);
    _value->setAccessibleName(value.isEmpty() ? label : label + QStringLiteral(": ") + value);
    _value->setTextInteractionFlags(value.isEmpty() ? Qt::NoTextInteraction : Qt::TextSelectableByMouse);
    if (_button) {
        const auto &names = t.desktop().controls();
        if (_last.selectedAttribute == _definition) {
            _button->setText(t.app().cancel());
            // Clears the "add" or "edit" name set earlier; with an empty accessible name Qt falls
            // back to the button's visible text.
            _button->setAccessibleName(QString());
        } else {
            _button->setText(value.isEmpty() ? t.app().add() : t.app().edit());
            // Which field it adds to or edits: every row has its own "Add".
            _button->setAccessibleName(value.isEmpty() ? names.addField(label) : names.editField(label));
        }
        // One attribute is edited at a time: while another row is selected this button is
        // disabled, and it works again once nothing or this row is selected. Definitions are
        // compared by address, so the state has to point at the same objects the rows were made
        // from.
        _button->setEnabled(!_last.selectedAttribute || _last.selectedAttribute == _definition);
    }
}

// Brings the row in line with a state. _last is stored first because retranslate and the button's
// click handler read it. The form is then created or removed, updated if present, and the texts
// come last.
void AttributeListItem::render(const UserAttributesState &state)
{
    _last = state;
    const QString value = state.valueOf(_definition);
    const bool editing = state.selectedAttribute == _definition && !_definition->isReadOnly;
    _value->setText(value.isEmpty() ? QStringLiteral("-") : value);
    _value->setVisible(!editing);
    if (editing && !_form) {
        _form = new UserAttributeEditForm(_definition, value, _cubit, this);
        // The layout holds header 0, value 1, spacing 2 and divider 3, so index 2 places the form
        // right below the hidden value and above the spacing. Changing the order in the
        // constructor means changing this number.
        static_cast<QVBoxLayout *>(layout())->insertWidget(2, _form);
        // A child made after its parent became visible starts hidden, so it is shown before the
        // focus is moved into it.
        _form->show();
        // Asked for from the keyboard ("Edit" focused), the form takes the typing at once.
        if (_button && _button->hasFocus()) {
            _form->field()->input()->setFocus(Qt::OtherFocusReason);
        }
    } else if (!editing && _form) {
        // The keyboard goes on from the row's button when the form it was in goes.
        const bool focused = _form->isAncestorOf(QApplication::focusWidget());
        // The focus was looked up beforehand because hiding takes it away from the form. Deletion
        // is deferred since this may run inside a signal of the form's own button or field, and
        // the pointer is cleared so that the next editing state builds a new form.
        _form->hide();
        _form->deleteLater();
        _form = nullptr;
        if (focused && _button) {
            _button->setFocus(Qt::OtherFocusReason);
        }
    }
    // Also reached right after creation, which gives a new form the current update status in place
    // of the initial one.
    if (_form) {
        _form->render(value, state.updateStatus);
    }
    retranslate();
}

PersonalDataSettingsView::PersonalDataSettingsView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PersonalDataSettingsView"));
    // The rows keep this cubit's address, so it has to outlive the page.
    UserAttributesCubit &cubit = ProviderScope::read<UserAttributesCubit>(parent);
    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("UserAttributeList"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *statusHolder = new QWidget;
    auto *statusLayout = new QVBoxLayout(statusHolder);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    auto *section = new SettingsSectionLayout(QString(), statusHolder, this);
    outer->addWidget(section);
    _status = new AsyncStatusView(list, statusHolder);
    statusLayout->addWidget(_status);
    auto *column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    for (const UserAttributeDefinition &definition : userAttributeDefinitions()) {
        // The row stores the address of the definition, not a copy, so the definitions must live
        // at least as long as the page.
        auto *item = new AttributeListItem(&definition, &cubit, list);
        _items.push_back(item);
        column->addWidget(item);
    }
    // Takes up the spare height, which keeps the rows together at the top.
    column->addStretch(1);
    followTexts(this, [this, section] { section->setTitle(textsAt(this).common().settings().general().personalData().label()); });
    const auto show = [this](const UserAttributesState &state) {
        _status->setStatus(state.fetchStatus);
        for (AttributeListItem *item : _items) {
            item->render(state);
        }
    };
    // The current state is drawn directly, so the page does not wait for the next change; the same
    // function then serves every later state.
    show(cubit.state());
    _states = cubit.stream().listen(show);
}

// The listener captures this and reaches into the rows, so it is cancelled before the members and
// child widgets are destroyed.
PersonalDataSettingsView::~PersonalDataSettingsView()
{
    _states.cancel();
}

// Searches the rows in order and returns null for a key that no definition has.
AttributeListItem *PersonalDataSettingsView::item(const QString &key) const
{
    for (AttributeListItem *item : _items) {
        if (item->definition()->key == key) {
            return item;
        }
    }
    return nullptr;
}

} // namespace qv

#pragma once

#include "apps/desktop/features/settings/report/user_attributes_cubit.h"
#include "runtime/async/stream.h"

#include <QPushButton>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;

namespace qv {

class AsyncStatusView;
class CircularProgressIndicator;
class CustomTextFormField;

// The filled save button of an edit form: disabled while the text is the opening value;
// shows the label, a progress ring while saving, or the retry text after a failure.
class UpdateUserAttributeButton final : public QPushButton {
    Q_OBJECT

public:
    UpdateUserAttributeButton(QString label, std::function<void()> onSave, QWidget *parent);

    void render(const QString &initialValue, const QString &currentValue, AsyncCommandStatus status);
    QString shownText() const;

private:
    QString _label;
    CircularProgressIndicator *_progress;
};

// The edit form of one attribute: instructions, the text field and the save button.
class UserAttributeEditForm final : public QWidget {
    Q_OBJECT

public:
    UserAttributeEditForm(const UserAttributeDefinition *definition, const QString &value, UserAttributesCubit *cubit,
                          QWidget *parent);

    // A later state: its value is the new opening value, the typed text stays.
    void render(const QString &value, AsyncCommandStatus status);
    CustomTextFormField *field() const { return _field; }
    UpdateUserAttributeButton *saveButton() const { return _save; }

private:
    const UserAttributeDefinition *_definition;
    QString _value;
    AsyncCommandStatus _status = AsyncCommandStatus::initial;
    QLabel *_instructions;
    CustomTextFormField *_field;
    UpdateUserAttributeButton *_save;
};

// One attribute: its label with the Edit, Add or Cancel button, then its value or the
// open edit form, then a divider.
class AttributeListItem final : public QWidget {
    Q_OBJECT

public:
    AttributeListItem(const UserAttributeDefinition *definition, UserAttributesCubit *cubit, QWidget *parent);

    void render(const UserAttributesState &state);
    const UserAttributeDefinition *definition() const { return _definition; }
    // Null for the read-only attributes.
    QPushButton *button() const { return _button; }
    QLabel *valueLabel() const { return _value; }
    // Null while no form is open here.
    UserAttributeEditForm *form() const { return _form; }

private:
    void retranslate();

    const UserAttributeDefinition *_definition;
    UserAttributesCubit *_cubit;
    QLabel *_label;
    QPushButton *_button = nullptr;
    QLabel *_value;
    UserAttributeEditForm *_form = nullptr;
    UserAttributesState _last;
};

// The "Personal Data" page over the UserAttributesCubit above it.
class PersonalDataSettingsView final : public QWidget {
    Q_OBJECT

public:
    explicit PersonalDataSettingsView(QWidget *parent);
    ~PersonalDataSettingsView() override;

    AsyncStatusView *statusView() const { return _status; }
    const std::vector<AttributeListItem *> &items() const { return _items; }
    AttributeListItem *item(const QString &key) const;

private:
    AsyncStatusView *_status = nullptr;
    std::vector<AttributeListItem *> _items;
    StreamSubscription _states;
};

} // namespace qv

#include "packages/common/widgets/custom_text_form_field.h"

#include "packages/common/widgets/accessible_announcements.h"

#include "packages/theme/theme_data.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace qv {

CustomTextFormField::CustomTextFormField(Options options, QWidget *parent)
    : QFrame(parent), _options(std::move(options)), _label(new QLabel(this)), _errorText(new QLabel(this))
{
    setObjectName(QStringLiteral("CustomTextFormField"));
    const ThemeDataContainer &theme = themeOf(this);
    const QColor border = theme.colorScheme.tertiary.isValid() ? theme.colorScheme.tertiary : theme.colorScheme.secondary;
    setStyleSheet(QStringLiteral("#CustomTextFormField { border: 1px solid %1; border-radius: 10px; background: %2; }")
                      .arg(border.name(), theme.colorScheme.surface.name()));

    _label->setText(_options.labelText);
    applyTextStyle(_label, theme.typography[TextSlot::labelMedium]);
    // The input itself draws nothing around it: the card is its frame.
    const QString bare = QStringLiteral("border: none; padding: 0px; background: transparent;");
    QWidget *input = nullptr;
    if (_options.maxLines > 1 || _options.keyboardType == KeyboardType::multiline) {
        _lines = new QPlainTextEdit(this);
        _lines->setPlainText(_options.text);
        _lines->setPlaceholderText(_options.hintText);
        _lines->setStyleSheet(bare);
        _lines->setFixedHeight(_lines->fontMetrics().lineSpacing() * qMax(1, _options.maxLines) + 8);
        // Tab goes on to the next control, as from a one-line field.
        _lines->setTabChangesFocus(true);
        connect(_lines, &QPlainTextEdit::textChanged, this, [this] { changed(_lines->toPlainText()); });
        input = _lines;
    } else {
        _line = new QLineEdit(this);
        _line->setText(_options.text);
        _line->setPlaceholderText(_options.hintText);
        _line->setStyleSheet(bare);
        if (_options.maxLength) {
            _line->setMaxLength(*_options.maxLength);
        }
        connect(_line, &QLineEdit::textEdited, this, [this](const QString &text) { changed(text); });
        input = _line;
    }
    input->setObjectName(QStringLiteral("CustomTextFormFieldInput"));
    // Named by its label, which screen readers also find through the buddy link.
    _label->setBuddy(input);
    input->setAccessibleName(_options.labelText);
    // The card is the field's frame: the focus ring goes around it.
    setFocusRingTarget(input, this);
    setFocusRingRadius(input, 10);
    applyTextStyle(input, theme.typography[TextSlot::bodyMedium]);
    switch (_options.keyboardType) {
    case KeyboardType::emailAddress:
        input->setInputMethodHints(Qt::ImhEmailCharactersOnly);
        break;
    case KeyboardType::phone:
        input->setInputMethodHints(Qt::ImhDialableCharactersOnly);
        break;
    case KeyboardType::number:
        input->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        break;
    case KeyboardType::url:
        input->setInputMethodHints(Qt::ImhUrlCharactersOnly);
        break;
    case KeyboardType::text:
    case KeyboardType::multiline:
        break;
    }
    QPalette hint = input->palette();
    hint.setColor(QPalette::PlaceholderText, theme.colors.line);
    input->setPalette(hint);

    _errorText->setObjectName(QStringLiteral("CustomTextFormFieldError"));
    markAsAlert(_errorText);
    TextStyle errorStyle = theme.typography[TextSlot::bodySmall];
    errorStyle.color = theme.colorScheme.error;
    applyTextStyle(_errorText, errorStyle);
    _errorText->hide();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(2);
    layout->addWidget(_label);
    layout->addWidget(input);
    layout->addWidget(_errorText);
    // A click anywhere else in the window takes the focus away from the input.
    qApp->installEventFilter(this);
}

QWidget *CustomTextFormField::input() const
{
    return _line ? static_cast<QWidget *>(_line) : static_cast<QWidget *>(_lines);
}

QString CustomTextFormField::text() const
{
    return _line ? _line->text() : _lines->toPlainText();
}

void CustomTextFormField::setText(const QString &text)
{
    if (_line) {
        _line->setText(text);
    } else {
        _lines->setPlainText(text);
    }
}

bool CustomTextFormField::validate()
{
    const std::optional<QString> message = _options.validator ? _options.validator(text()) : std::nullopt;
    _errorText->setText(message.value_or(QString()));
    _errorText->setVisible(message.has_value());
    return !message.has_value();
}

void CustomTextFormField::changed(const QString &text)
{
    if (_lines && _options.maxLength && text.size() > *_options.maxLength) {
        _lines->setPlainText(text.left(*_options.maxLength));
        _lines->moveCursor(QTextCursor::End);
        return;
    }
    if (_options.onChanged) {
        _options.onChanged(text);
    }
}

bool CustomTextFormField::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonPress && input()->hasFocus()) {
        auto *target = qobject_cast<QWidget *>(watched);
        if (target && target->window() == window() && target != input() && !input()->isAncestorOf(target)) {
            input()->clearFocus();
        }
    }
    return false;
}

} // namespace qv

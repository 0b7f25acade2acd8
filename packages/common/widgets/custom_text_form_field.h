#pragma once

#include <QFrame>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace qv {

// What the field's input expects; it decides the input hints.
enum class KeyboardType { text, multiline, emailAddress, phone, number, url };

// A labelled input on a card: the label above a borderless input. The validator's
// message shows below the input when validate() finds one.
class CustomTextFormField : public QFrame {
    Q_OBJECT

public:
    using Validator = std::function<std::optional<QString>(const QString &)>;

    struct Options {
        QString labelText;
        QString text;
        std::function<void(const QString &)> onChanged;
        Validator validator;
        KeyboardType keyboardType = KeyboardType::text;
        int maxLines = 1;
        std::optional<int> maxLength;
        QString hintText;
    };

    CustomTextFormField(Options options, QWidget *parent);

    QString text() const;
    void setText(const QString &text);
    // Runs the validator; shows and returns whether the text passed.
    bool validate();
    QWidget *input() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void changed(const QString &text);

    Options _options;
    QLabel *_label;
    QLineEdit *_line = nullptr;
    QPlainTextEdit *_lines = nullptr;
    QLabel *_errorText;
};

} // namespace qv

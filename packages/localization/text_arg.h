#pragma once

#include "packages/localization/text_span.h"

#include <QHash>
#include <QList>
#include <QLocale>
#include <QString>

#include <cmath>
#include <concepts>
#include <optional>
#include <utility>
#include <variant>

namespace qv {

// A value handed to a catalogue entry: a text, inserted unchanged, or a number,
// inserted in plain decimal form (no grouping, no locale digits).
class TextArg {
public:
    TextArg() = default;
    TextArg(const QString &text) : _text(text) {}
    TextArg(const char *text) : _text(QString::fromUtf8(text)) {}

    template <typename T>
        requires std::integral<T> && (!std::same_as<T, bool>) && (!std::same_as<T, char>)
                 && (!std::same_as<T, char16_t>) && (!std::same_as<T, char32_t>) && (!std::same_as<T, wchar_t>)
    TextArg(T number) : _text(QString::number(number)), _number(double(number))
    {
    }

    template <std::floating_point T>
    TextArg(T number) : _text(numberText(double(number))), _number(double(number))
    {
    }

    const QString &text() const { return _text; }
    std::optional<double> number() const { return _number; }

private:
    static QString numberText(double number)
    {
        if (std::isfinite(number) && number == std::trunc(number)) {
            // Whole numbers show all their digits, however large, never an exponent.
            return std::fabs(number) < 1e15 ? QString::number(qint64(number)) : QString::number(number, 'f', 0);
        }
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }

    QString _text;
    std::optional<double> _number;
};

// Parameters of a catalogue entry by name: values for text and plural entries,
// spans for rich entries.
using Argument = std::variant<TextArg, TextSpanPtr>;
using Arguments = QHash<QString, Argument>;

// A map node read whole: entry name and text, in catalogue order.
using TextMap = QList<std::pair<QString, QString>>;

} // namespace qv

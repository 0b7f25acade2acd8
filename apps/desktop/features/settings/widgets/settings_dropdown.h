#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

class QComboBox;

namespace qv {

// The untyped half of SettingsDropdown: a combo box that shows labelled entries (with
// an optional detail at the right end of the row), a hint while nothing matches, and
// an optional outline.
class SettingsDropdownBase : public QWidget {
    Q_OBJECT

public:
    struct Entry {
        QString label;
        std::optional<QString> detail{};
    };

    explicit SettingsDropdownBase(QWidget *parent);

    // The field itself, for tests and for the owner's layout.
    QComboBox *field() const { return _field; }

protected:
    // Rebuilds the field: a field replaced this way shows `currentIndex` (none: the hint)
    // whatever the user picked before.
    void rebuild(const QList<Entry> &entries, std::optional<qsizetype> currentIndex, bool enabled,
                 const std::optional<QString> &hint, bool bordered, bool expanded);
    // The user chose the entry at `index`.
    virtual void chosen(qsizetype index) = 0;

private:
    QComboBox *_field;
    // The field lent the focus away when it was disabled, to this control (or to none).
    bool _focusLent = false;
    QPointer<QWidget> _focusLentTo;
};

// A labelled dropdown of the settings screens, typed by its value. Items match the
// current value by equality; a value that matches none shows the hint. Without a change
// action the field is disabled; a choice calls the action with the item's value.
template <typename T>
class SettingsDropdown final : public SettingsDropdownBase {
public:
    struct Item {
        T value;
        QString label;
        std::optional<QString> detail{};
    };
    struct Params {
        std::optional<T> value{};
        QList<Item> items{};
        std::function<void(const T &)> onChanged{};
        std::optional<QString> hint{};
        bool bordered = false;
        // Labels take the full width, cut with an ellipsis.
        bool expanded = false;
        // The field's objectName.
        QString key{};
    };

    SettingsDropdown(Params params, QWidget *parent) : SettingsDropdownBase(parent) { setParams(std::move(params)); }

    void setParams(Params params)
    {
        _params = std::move(params);
        setObjectName(_params.key);
        QList<Entry> entries;
        std::optional<qsizetype> current;
        for (qsizetype i = 0; i < _params.items.size(); ++i) {
            const Item &item = _params.items[i];
            entries.append(Entry{item.label, item.detail});
            if (!current && _params.value && item.value == *_params.value) {
                current = i;
            }
        }
        rebuild(entries, current, bool(_params.onChanged), _params.hint, _params.bordered, _params.expanded);
    }

    const Params &params() const { return _params; }

private:
    void chosen(qsizetype index) override
    {
        if (_params.onChanged && index >= 0 && index < _params.items.size()) {
            // A copy: the action may replace the params (and so the item) while it runs.
            const T value = _params.items[index].value;
            _params.onChanged(value);
        }
    }

    Params _params;
};

} // namespace qv

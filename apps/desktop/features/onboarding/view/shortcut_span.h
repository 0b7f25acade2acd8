#pragma once

#include "packages/localization/text_span.h"
#include "packages/theme/typography_data.h"
#include "runtime/async/stream.h"

#include <QStringList>
#include <QWidget>

#include <functional>

namespace qv {

class KeyboardShortcutCard;
class PushToTalkShortcutService;
class Translations;

// The push-to-talk combination as the onboarding names it: its shown key labels joined with "+".
QString shortcutDisplayText(const PushToTalkShortcutService &shortcuts);

// The inline key cap of a rich catalogue text: a span holding the combination's display
// text, which RichShortcutText draws as a KeyboardShortcutCard on the line.
TextSpanPtr shortcutSpan(const QString &label);

// A rich catalogue text whose `shortcut` placeholder is the current push-to-talk
// combination, drawn as a key cap centred on its line; the words wrap around it. Built
// again whenever the combination changes, so the cap always shows the one in force.
class RichShortcutText : public QWidget {
    Q_OBJECT

public:
    // The catalogue entry in the current texts, given the span to put in place of the placeholder.
    using Entry = std::function<TextSpanPtr(const Translations &texts, const TextSpanPtr &shortcut)>;

    RichShortcutText(PushToTalkShortcutService &shortcuts, Entry entry, TextStyle style, QWidget *parent);
    ~RichShortcutText() override;

    void setEntry(Entry entry);
    // The text as read, the key cap as its label.
    QString plainText() const { return _plainText; }
    KeyboardShortcutCard *card() const { return _card; }

private:
    void rebuild();

    PushToTalkShortcutService &_shortcuts;
    Entry _entry;
    TextStyle _style;
    QString _plainText;
    KeyboardShortcutCard *_card = nullptr;
    StreamSubscription _comboChanges;
};

} // namespace qv

/*
 * Draws a catalogue text with the push-to-talk combination set into it as a key cap, and lets the
 * words wrap around the cap. A rebuild hands the entry a marker span, gets a span tree back and
 * walks it: plain text becomes one label per word, and the marker becomes the cap. The
 * constructor, a new entry and a change of combination all lead to the same rebuild, which throws
 * away the widgets of the last one.
 */
#include "apps/desktop/features/onboarding/view/shortcut_span.h"

#include "apps/desktop/features/dictation_view/dictation_view.h"
#include "packages/common/widgets/wrap_layout.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/theme/theme_data.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>

namespace qv {

QString shortcutDisplayText(const PushToTalkShortcutService &shortcuts)
{
    return shortcuts.combo().value().shownLabel();
}

TextSpanPtr shortcutSpan(const QString &label)
{
    return makeTextSpan(label);
}

RichShortcutText::RichShortcutText(PushToTalkShortcutService &shortcuts, Entry entry, TextStyle style, QWidget *parent)
    : QWidget(parent), _shortcuts(shortcuts), _entry(std::move(entry)), _style(std::move(style))
{
    setObjectName(QStringLiteral("RichShortcutText"));
    QFont font;
    font.setFamily(_style.family);
    font.setPixelSize(qRound(_style.size));
    // A word gap as wide as a space of the text's font.
    const int space = QFontMetrics(font).horizontalAdvance(u' ');
    new WrapLayout(space, 4, this);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The layout has to be installed before this call, because rebuild fetches it through
    // layout().
    rebuild();
    _comboChanges = _shortcuts.combo().changes().listen([this](const KeyCombo &) { rebuild(); });
}

RichShortcutText::~RichShortcutText()
{
    // The listener captures this, so it must not outlive the widget.
    _comboChanges.cancel();
}

void RichShortcutText::setEntry(Entry entry)
{
    _entry = std::move(entry);
    rebuild();
}

void RichShortcutText::rebuild()
{
    QLayout *flow = layout();
    // takeAt hands the item over without deleting its widget, so both are deleted here. Deleting a
    // group also deletes the cap and the words placed in it, as they are its children.
    while (QLayoutItem *item = flow->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    _card = nullptr;
    _plainText.clear();
    const QString label = shortcutDisplayText(_shortcuts);
    const TextSpanPtr shortcut = shortcutSpan(label);
    const TextSpanPtr text = _entry ? _entry(textsAt(this), shortcut) : TextSpanPtr();
    if (!text) {
        return;
    }
    static const QRegularExpression gaps(QStringLiteral("\\s+"));
    // Text that touches the key cap without a space (the full stop after it) stays on its
    // line, so the cap and the text are placed as one item.
    QWidget *group = nullptr;
    QLabel *lastWord = nullptr;
    bool lastEndedWithSpace = true;
    auto word = [&](const QString &text) {
        auto *piece = new QLabel(text, this);
        applyTextStyle(piece, _style);
        return piece;
    };
    std::function<void(const TextSpanPtr &)> place = [&](const TextSpanPtr &span) {
        // The marker is known by its pointer, not by its text: the entry has to put the very span
        // it was given into its tree for the cap to appear.
        if (span == shortcut) {
            group = new QWidget(this);
            auto *row = new QHBoxLayout(group);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(2);
            if (lastWord && !lastEndedWithSpace) {
                flow->removeWidget(lastWord);
                lastWord->setParent(group);
                row->addWidget(lastWord);
            }
            _card = new KeyboardShortcutCard(label, group);
            row->addWidget(_card);
            flow->addWidget(group);
            _plainText += label;
            lastWord = nullptr;
            return;
        }
        if (const std::optional<QString> &text = span->text(); text && !text->isEmpty()) {
            _plainText += *text;
            QStringList words = text->split(gaps, Qt::SkipEmptyParts);
            // With ". Then speak" after the cap, "." joins the cap's group while "Then" and
            // "speak" go to the flow as words of their own. With a leading space nothing joins.
            if (group && !words.isEmpty() && !text->at(0).isSpace()) {
                group->layout()->addWidget(word(words.takeFirst()));
            }
            group = nullptr;
            for (const QString &each : words) {
                lastWord = word(each);
                flow->addWidget(lastWord);
            }
            lastEndedWithSpace = text->back().isSpace();
        }
        for (const TextSpanPtr &child : span->children()) {
            place(child);
        }
    };
    place(text);
    updateGeometry();
}

} // namespace qv

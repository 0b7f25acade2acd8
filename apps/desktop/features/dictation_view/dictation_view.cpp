#include "apps/desktop/features/dictation_view/dictation_view.h"

#include "apps/desktop/features/settings/widgets/settings_buttons.h"
#include "apps/desktop/features/settings/widgets/settings_card.h"
#include "packages/common/widgets/async_status_view.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <vector>

namespace qv {

namespace {

constexpr int kTimeColumn = 48;

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(themeOf(parent).divider.color.name()));
    return line;
}

// A group's title in upper case over one card; the rows go into the card.
QWidget *transcriptsGroup(QLabel *&title, QWidget *&card, QWidget *parent)
{
    auto *group = new QWidget(parent);
    group->setObjectName(QStringLiteral("TranscriptsGroup"));
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(8);
    title = new QLabel(group);
    title->setObjectName(QStringLiteral("TranscriptsGroupTitle"));
    applyTextStyle(title, TextSlot::labelMedium);
    layout->addWidget(title);
    auto *frame = new QFrame(group);
    frame->setObjectName(QStringLiteral("TranscriptsCard"));
    frame->setStyleSheet(QStringLiteral("#TranscriptsCard { background: white; border: 1px solid %1; border-radius: 12px; }")
                             .arg(themeOf(parent).divider.color.name()));
    auto *rows = new QVBoxLayout(frame);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    layout->addWidget(frame);
    card = frame;
    return group;
}

QWidget *emptyState(QWidget *parent)
{
    const auto &texts = textsAt(parent).desktop().dictation();
    auto *panel = new SettingsEmptyState(IconName::microphone, texts.empty(), texts.emptyDescription(), parent);
    panel->setObjectName(QStringLiteral("DictationEmptyState"));
    return panel;
}

} // namespace

// A row's wrapped text. Every layout pass of the history asks each row's text for its
// height at the list's width, several times over; a wrapped label lays its text out
// anew at each question, which made a long history's relayout cost tens of
// milliseconds. The answer is kept until the text or its font changes.
class DictationTranscriptText : public QLabel {
public:
    DictationTranscriptText(const QString &text, QWidget *parent) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setText(text);
    }

    void showText(const QString &text)
    {
        _heights.clear();
        setText(text);
    }

    int heightForWidth(int width) const override
    {
        for (const auto &[knownWidth, height] : _heights) {
            if (knownWidth == width) {
                return height;
            }
        }
        const int height = QLabel::heightForWidth(width);
        if (_heights.size() >= 4) {
            _heights.removeFirst();
        }
        _heights.append({width, height});
        return height;
    }

protected:
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
            _heights.clear();
        }
        QLabel::changeEvent(event);
    }

private:
    mutable QList<std::pair<int, int>> _heights;
};

// One entry: time, selectable text, copy and delete. Updated in place when its entry
// changes; copy and delete act on the entry it shows at the time of the click.
class DictationTranscriptRow : public QWidget {
public:
    DictationTranscriptRow(DictationViewCubit &cubit, const DictationTranscript &item, QWidget *parent)
        : QWidget(parent), _item(item)
    {
        const auto &texts = textsAt(parent).desktop().dictation();
        setObjectName(QStringLiteral("TranscriptRow"));
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(16, 10, 8, 10);
        layout->setSpacing(12);
        _time = new QLabel(transcriptTime(item.createdAt), this);
        _time->setObjectName(QStringLiteral("TranscriptTime"));
        _time->setFixedWidth(kTimeColumn);
        applyTextStyle(_time, TextSlot::bodyMedium);
        _text = new DictationTranscriptText(item.transcript, this);
        _text->setObjectName(QStringLiteral("TranscriptText"));
        _text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        applyTextStyle(_text, TextSlot::bodyMedium);
        _copy = new SettingsIconButton(
            IconName::contentCopy, texts.copy(), [this] { QGuiApplication::clipboard()->setText(_item.transcript); },
            this);
        _copy->setObjectName(QStringLiteral("TranscriptCopy"));
        _delete = new SettingsIconButton(
            IconName::deleteOutline, texts.delete_(), [this, &cubit] { cubit.deleteTranscript(_item.id); }, this);
        _delete->setObjectName(QStringLiteral("TranscriptDelete"));
        layout->addWidget(_time, 0, Qt::AlignTop);
        layout->addWidget(_text, 1, Qt::AlignTop);
        layout->addWidget(_copy, 0, Qt::AlignTop);
        layout->addWidget(_delete, 0, Qt::AlignTop);
        describeTarget();
    }

    const QString &id() const { return _item.id; }
    // Its controls in Tab order.
    std::vector<QWidget *> controls() const { return {_copy, _delete}; }

    void showEntry(const DictationTranscript &item)
    {
        if (item.createdAt != _item.createdAt) {
            _time->setText(transcriptTime(item.createdAt));
        }
        if (item.transcript != _item.transcript) {
            _text->showText(item.transcript);
        }
        _item = item;
        describeTarget();
    }

    void retranslate()
    {
        const auto &texts = textsAt(this).desktop().dictation();
        if (_copy->toolTip() != texts.copy()) {
            _copy->setToolTip(texts.copy());
            _delete->setToolTip(texts.delete_());
            _copy->setAccessibleName(texts.copy());
            _delete->setAccessibleName(texts.delete_());
        }
    }

private:
    // Which transcript Copy and Delete act on, for a screen reader going down the list
    // from button to button: its time and its first words.
    void describeTarget()
    {
        const QString target = _time->text() + QStringLiteral(", ")
            + _item.transcript.simplified().left(kTargetLength) + (_item.transcript.simplified().size() > kTargetLength ? QStringLiteral("…") : QString());
        _copy->setAccessibleDescription(target);
        _delete->setAccessibleDescription(target);
    }

    static constexpr int kTargetLength = 60;

    DictationTranscript _item;
    QLabel *_time;
    DictationTranscriptText *_text;
    SettingsIconButton *_copy;
    SettingsIconButton *_delete;
};

TranscriptGroups groupTranscripts(const QList<DictationTranscript> &transcripts, const QDateTime &now)
{
    // Calendar days, not 24-hour spans: the day before a daylight-saving change is 23 or 25 hours long.
    const QDate today = now.date();
    const QDate yesterday = today.addDays(-1);
    TranscriptGroups groups;
    for (const DictationTranscript &item : transcripts) {
        const QDate day = item.createdAt.date();
        if (day == today) {
            groups.today.append(item);
        } else if (day == yesterday) {
            groups.yesterday.append(item);
        } else {
            groups.earlier.append(item);
        }
    }
    return groups;
}

QString transcriptTime(const QDateTime &createdAt)
{
    return createdAt.toString(QStringLiteral("HH:mm"));
}

KeyboardShortcutCard::KeyboardShortcutCard(const QString &label, QWidget *parent) : QLabel(label, parent)
{
    setObjectName(QStringLiteral("KeyboardShortcutCard"));
    setAlignment(Qt::AlignCenter);
    setMinimumWidth(48);
    applyTextStyle(this, TextSlot::titleMedium);
    setStyleSheet(QStringLiteral("#KeyboardShortcutCard { border: 1.5px solid %1; border-radius: 8px; padding: 4px 12px; }")
                      .arg(themeOf(parent).colorScheme.primary.name()));
}

DictationTranscriptsList::DictationTranscriptsList(DictationViewCubit &cubit, QWidget *parent)
    : QWidget(parent), _cubit(cubit)
{
    setObjectName(QStringLiteral("DictationTranscriptsList"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void DictationTranscriptsList::setTranscripts(const QList<DictationTranscript> &transcripts, const QDateTime &now)
{
    const QDate today = now.date();
    const QString todayTitle = textsAt(this).desktop().dictation().today();
    if (_built && transcripts == _transcripts && today == _today && todayTitle == _todayTitle) {
        return;
    }
    _built = true;
    _transcripts = transcripts;
    _today = today;
    _todayTitle = todayTitle;

    // Rows by id; what is still here afterwards has left the list.
    QHash<QString, QList<DictationTranscriptRow *>> rows;
    // Where the keyboard focus is (also the one the window keeps while a dialog is open):
    // a row that goes hands it to the row then at its place.
    QWidget *focused = window()->focusWidget();
    qsizetype focusedRow = -1;
    QString focusedPart;
    qsizetype position = 0;
    for (const Section &section : _sections) {
        for (DictationTranscriptRow *row : section.rows) {
            rows[row->id()].append(row);
            if (focused && row->isAncestorOf(focused)) {
                focusedRow = position;
                focusedPart = focused->objectName();
            }
            ++position;
        }
    }
    const TranscriptGroups groups = groupTranscripts(_transcripts, now);
    const QList<DictationTranscript> *items[] = {&groups.today, &groups.yesterday, &groups.earlier};
    for (std::size_t index = 0; index < std::size(items); ++index) {
        if (!items[index]->isEmpty()) {
            placeRows(index, *items[index], rows);
        }
    }
    const bool focusLeaves = focusedRow >= 0 && std::any_of(rows.cbegin(), rows.cend(), [&](const auto &left) {
        return std::any_of(left.cbegin(), left.cend(), [&](const QWidget *row) { return row->isAncestorOf(focused); });
    });
    for (const QList<DictationTranscriptRow *> &left : std::as_const(rows)) {
        qDeleteAll(left);
    }
    // A group without entries shows nothing, not even its title. Its rows that stay in
    // the list were taken over by their new group above.
    for (std::size_t index = 0; index < std::size(items); ++index) {
        if (items[index]->isEmpty() && _sections[index].group) {
            delete _sections[index].group;
            _sections[index] = Section{};
        }
    }
    showEmptyState(_transcripts.isEmpty());
    // New rows come first on screen but last in the window: Tab goes down the list as shown.
    std::vector<QWidget *> controls;
    std::vector<DictationTranscriptRow *> shown;
    for (const Section &section : _sections) {
        for (DictationTranscriptRow *row : section.rows) {
            const std::vector<QWidget *> own = row->controls();
            controls.insert(controls.end(), own.begin(), own.end());
            shown.push_back(row);
        }
    }
    keepTabOrder(controls);
    if (focusLeaves && !shown.empty()) {
        DictationTranscriptRow *row = shown[std::size_t(qMin<qsizetype>(focusedRow, qsizetype(shown.size()) - 1))];
        QWidget *next = row->findChild<QWidget *>(focusedPart);
        (next ? next : row->controls().front())->setFocus(Qt::OtherFocusReason);
    }
}

void DictationTranscriptsList::placeRows(std::size_t index, const QList<DictationTranscript> &items,
                                         QHash<QString, QList<DictationTranscriptRow *>> &rows)
{
    Section &section = _sections[index];
    const auto &texts = textsAt(this).desktop().dictation();
    const QString titles[] = {texts.today(), texts.yesterday(), texts.before()};
    if (!section.group) {
        section.group = transcriptsGroup(section.title, section.card, this);
        // The groups stand in their fixed order, the empty state never beside them.
        int at = 0;
        for (std::size_t before = 0; before < index; ++before) {
            at += _sections[before].group != nullptr;
        }
        static_cast<QVBoxLayout *>(layout())->insertWidget(at, section.group);
    }
    section.title->setText(titles[index].toUpper());

    QList<DictationTranscriptRow *> placed;
    placed.reserve(items.size());
    for (const DictationTranscript &item : items) {
        DictationTranscriptRow *row = nullptr;
        if (const auto kept = rows.find(item.id); kept != rows.end() && !kept->isEmpty()) {
            row = kept->takeFirst();
            row->showEntry(item);
            row->retranslate();
        } else {
            row = new DictationTranscriptRow(_cubit, item, section.card);
        }
        placed.append(row);
    }
    if (placed == section.rows) {
        return;
    }
    // Lay the card out again from the widgets it has; only missing dividers are made.
    QLayout *cardLayout = section.card->layout();
    while (QLayoutItem *item = cardLayout->takeAt(0)) {
        delete item;
    }
    for (qsizetype i = 0; i < placed.size(); ++i) {
        if (i > 0) {
            if (section.dividers.size() < i) {
                section.dividers.append(divider(section.card));
            }
            cardLayout->addWidget(section.dividers[i - 1]);
        }
        cardLayout->addWidget(placed[i]);
    }
    while (section.dividers.size() > std::max<qsizetype>(placed.size() - 1, 0)) {
        delete section.dividers.takeLast();
    }
    section.rows = placed;
}

void DictationTranscriptsList::showEmptyState(bool shown)
{
    const QString title = textsAt(this).desktop().dictation().empty();
    if (_emptyState && (!shown || title != _emptyTitle)) {
        delete _emptyDivider;
        delete _emptyState;
        _emptyDivider = nullptr;
        _emptyState = nullptr;
    }
    if (shown && !_emptyState) {
        _emptyDivider = divider(this);
        _emptyState = emptyState(this);
        _emptyTitle = title;
        layout()->addWidget(_emptyDivider);
        layout()->addWidget(_emptyState);
    }
}

DictationView::DictationView(QWidget *parent)
    : QWidget(parent)
    , _cubit(ProviderScope::read<DictationViewCubit>(parent))
    , _greeting(new QLabel(this))
    , _shortcutSlot(new QWidget(this))
    , _status(nullptr)
    , _list(nullptr)
{
    setObjectName(QStringLiteral("DictationView"));
    _greeting->setObjectName(QStringLiteral("DictationGreeting"));
    applyTextStyle(_greeting, TextSlot::headlineSmall);
    auto *slotLayout = new QHBoxLayout(_shortcutSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(_greeting);
    header->addWidget(_shortcutSlot);
    header->addStretch(1);

    _list = new DictationTranscriptsList(_cubit, this);
    _status = new AsyncStatusView(_list, this);
    _status->setObjectName(QStringLiteral("DictationStatus"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->addLayout(header);
    layout->addWidget(_status);
    layout->addStretch(1);

    followTexts(this, [this] {
        _greeting->setText(textsAt(this).desktop().dictation().greeting());
        render(_cubit.state());
    });
    _states = _cubit.stream().listen([this](const DictationViewState &state) { render(state); });
}

DictationView::~DictationView()
{
    _states.cancel();
}

void DictationView::render(const DictationViewState &state)
{
    if (!_shortcut || state.shortcutLabel != _shortcutLabel) {
        delete _shortcut;
        _shortcutLabel = state.shortcutLabel;
        _shortcut = new KeyboardShortcutCard(_shortcutLabel, _shortcutSlot);
        _shortcutSlot->layout()->addWidget(_shortcut);
    }
    _list->setTranscripts(state.transcripts);
    DictationViewCubit *cubit = &_cubit;
    _status->setStatus(state.fetchStatus, state.errorMessage, [cubit] { cubit->load(); });
}

} // namespace qv

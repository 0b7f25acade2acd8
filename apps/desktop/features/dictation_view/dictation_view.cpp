#include "apps/desktop/features/dictation_view/dictation_view.h"

#include "apps/desktop/features/settings/widgets/settings_buttons.h"
#include "apps/desktop/features/settings/widgets/settings_card.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/async_status_view.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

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

// One entry: time, selectable text, copy and delete.
QWidget *transcriptRow(DictationViewCubit &cubit, const DictationTranscript &item, QWidget *parent)
{
    const auto &texts = textsAt(parent).desktop().dictation();
    auto *row = new QWidget(parent);
    row->setObjectName(QStringLiteral("TranscriptRow"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 10, 8, 10);
    layout->setSpacing(12);
    auto *time = new QLabel(transcriptTime(item.createdAt), row);
    time->setObjectName(QStringLiteral("TranscriptTime"));
    time->setFixedWidth(kTimeColumn);
    applyTextStyle(time, TextSlot::bodyMedium);
    auto *text = new QLabel(item.transcript, row);
    text->setObjectName(QStringLiteral("TranscriptText"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    applyTextStyle(text, TextSlot::bodyMedium);
    const QString transcript = item.transcript;
    auto *copy = new SettingsIconButton(
        IconName::contentCopy, texts.copy(), [transcript] { QGuiApplication::clipboard()->setText(transcript); }, row);
    copy->setObjectName(QStringLiteral("TranscriptCopy"));
    const QString id = item.id;
    auto *remove = new SettingsIconButton(
        IconName::deleteOutline, texts.delete_(), [&cubit, id] { cubit.deleteTranscript(id); }, row);
    remove->setObjectName(QStringLiteral("TranscriptDelete"));
    layout->addWidget(time, 0, Qt::AlignTop);
    layout->addWidget(text, 1, Qt::AlignTop);
    layout->addWidget(copy, 0, Qt::AlignTop);
    layout->addWidget(remove, 0, Qt::AlignTop);
    return row;
}

// A group's title in upper case over one card of rows.
QWidget *transcriptsGroup(DictationViewCubit &cubit, const QString &title, const QList<DictationTranscript> &items,
                          QWidget *parent)
{
    auto *group = new QWidget(parent);
    group->setObjectName(QStringLiteral("TranscriptsGroup"));
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(8);
    auto *heading = new QLabel(title.toUpper(), group);
    heading->setObjectName(QStringLiteral("TranscriptsGroupTitle"));
    applyTextStyle(heading, TextSlot::labelMedium);
    layout->addWidget(heading);
    auto *card = new QFrame(group);
    card->setObjectName(QStringLiteral("TranscriptsCard"));
    card->setStyleSheet(QStringLiteral("#TranscriptsCard { background: white; border: 1px solid %1; border-radius: 12px; }")
                            .arg(themeOf(parent).divider.color.name()));
    auto *rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0) {
            rows->addWidget(divider(card));
        }
        rows->addWidget(transcriptRow(cubit, items[i], card));
    }
    layout->addWidget(card);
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

void DictationTranscriptsList::setTranscripts(const QList<DictationTranscript> &transcripts)
{
    if (_built && transcripts == _transcripts) {
        return;
    }
    _transcripts = transcripts;
    _built = true;
    rebuild();
}

void DictationTranscriptsList::rebuild()
{
    QLayout *layout = this->layout();
    while (QLayoutItem *item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (_transcripts.isEmpty()) {
        layout->addWidget(divider(this));
        layout->addWidget(emptyState(this));
        return;
    }
    const auto &texts = textsAt(this).desktop().dictation();
    const TranscriptGroups groups = groupTranscripts(_transcripts, QDateTime::currentDateTime());
    const std::pair<QString, const QList<DictationTranscript> *> sections[] = {
        {texts.today(), &groups.today}, {texts.yesterday(), &groups.yesterday}, {texts.before(), &groups.earlier}};
    for (const auto &[title, items] : sections) {
        if (!items->isEmpty()) {
            layout->addWidget(transcriptsGroup(_cubit, title, *items, this));
        }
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

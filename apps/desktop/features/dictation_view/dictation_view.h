#pragma once

#include "apps/desktop/features/dictation_view/dictation_view_cubit.h"

#include <QDateTime>
#include <QHash>
#include <QLabel>
#include <QList>
#include <QWidget>

namespace qv {

class AsyncStatusView;

// The history split by the calendar day of each entry: today, the day before, and
// everything else (also entries dated after today). The entries' times and `now` are in
// one time zone (the local one). Each group keeps the list's order.
struct TranscriptGroups {
    QList<DictationTranscript> today;
    QList<DictationTranscript> yesterday;
    QList<DictationTranscript> earlier;
};
TranscriptGroups groupTranscripts(const QList<DictationTranscript> &transcripts, const QDateTime &now);

// "HH:mm" of an entry's creation time, in the time zone it carries (the local one).
QString transcriptTime(const QDateTime &createdAt);

// The push-to-talk combination as a key cap: its label centred in a card with a border
// in the theme's primary colour.
class KeyboardShortcutCard : public QLabel {
    Q_OBJECT

public:
    KeyboardShortcutCard(const QString &label, QWidget *parent);
};

class DictationTranscriptRow;

// The history grouped into Today, Yesterday and Earlier, or the empty-state panel.
// A new list changes only what differs from the one shown: a row is made for a new
// entry, updated in place for a changed one and removed with its entry; rows that stay
// are kept (with their text selection) and only moved when their place changes.
class DictationTranscriptsList : public QWidget {
    Q_OBJECT

public:
    DictationTranscriptsList(DictationViewCubit &cubit, QWidget *parent);
    // `now` decides the day groups.
    void setTranscripts(const QList<DictationTranscript> &transcripts,
                        const QDateTime &now = QDateTime::currentDateTime());

private:
    // One day group: the title over a card of rows with dividers between them.
    struct Section {
        QWidget *group = nullptr;
        QLabel *title = nullptr;
        QWidget *card = nullptr;
        QList<DictationTranscriptRow *> rows;
        QList<QWidget *> dividers;
    };

    void showEmptyState(bool shown);
    void placeRows(std::size_t index, const QList<DictationTranscript> &items,
                   QHash<QString, QList<DictationTranscriptRow *>> &rows);

    DictationViewCubit &_cubit;
    QList<DictationTranscript> _transcripts;
    QDate _today;
    QString _todayTitle;
    bool _built = false;
    Section _sections[3];
    QWidget *_emptyDivider = nullptr;
    QWidget *_emptyState = nullptr;
    QString _emptyTitle;
};

// The Dictation tab's page: greeting and shortcut, then the history.
class DictationView : public QWidget {
    Q_OBJECT

public:
    explicit DictationView(QWidget *parent);
    ~DictationView() override;

private:
    void render(const DictationViewState &state);

    DictationViewCubit &_cubit;
    QLabel *_greeting;
    QWidget *_shortcutSlot;
    KeyboardShortcutCard *_shortcut = nullptr;
    QString _shortcutLabel;
    AsyncStatusView *_status;
    DictationTranscriptsList *_list;
    StreamSubscription _states;
};

} // namespace qv

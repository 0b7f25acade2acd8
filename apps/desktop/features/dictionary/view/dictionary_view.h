#pragma once

#include "packages/common/models/keyterm.h"
#include "runtime/async/clock.h"
#include "runtime/async/stream.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace qv {

class AsyncStatusView;
class SettingsEmptyState;
class SettingsIconButton;
class VocabularyCubit;

// An error text of the vocabulary list: alone at the list's end, or attached under a
// row as a tab with an icon.
class DictionaryValidationError : public QWidget {
    Q_OBJECT

public:
    DictionaryValidationError(const QString &message, bool attached, QWidget *parent);
    void setMessage(const QString &message);
    QString message() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _attached;
    QLabel *_text;
};

// One inline-editable vocabulary entry; a draft row exists only on screen until its
// text is accepted. Enter or leaving the field commits.
class PhraseRow : public QWidget {
    Q_OBJECT

public:
    struct DraftCallbacks {
        std::function<void(const Keyterm &)> accepted;
        std::function<void()> remove;
    };

    PhraseRow(VocabularyCubit &cubit, Clock &clock, Keyterm entry, QList<Keyterm> vocabulary,
              std::optional<DraftCallbacks> draft, QWidget *parent);
    ~PhraseRow() override;

    // The holder's entry and list as they are now; the field keeps its own text.
    void setEntry(Keyterm entry, QList<Keyterm> vocabulary);

    bool isDraft() const { return _draft.has_value(); }
    bool isCommitting() const { return _committing; }
    QLineEdit *field() const { return _field; }
    SettingsIconButton *deleteButton() const { return _delete; }
    // The message under the row; empty when none shows.
    QString errorMessage() const;
    void focusField();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void commit();
    void removeDraft();
    QCoro::Task<void> runCommit();
    void setError(std::optional<QString> message);
    void showTemporaryError(const QString &message);
    void restyle();

    VocabularyCubit &_cubit;
    Clock &_clock;
    Keyterm _entry;
    QList<Keyterm> _vocabulary;
    std::optional<DraftCallbacks> _draft;
    QString _lastValidValue;
    QLineEdit *_field;
    SettingsIconButton *_delete;
    DictionaryValidationError *_error;
    Timer _errorTimer;
    bool _committing = false;
    bool _removing = false;
};

// The editable list of the vocabulary: the add button, the rows in screen order (new
// drafts at the end, an accepted draft's entry in its place) and the holder's error.
class DictionarySettingsView : public QWidget {
    Q_OBJECT

public:
    DictionarySettingsView(VocabularyCubit &cubit, Clock &clock, QWidget *parent);

    // Row ids: entry keys and "draft-<n>", in screen order.
    const QStringList &rowOrder() const { return _order; }
    PhraseRow *row(const QString &id) const { return _rows.value(id); }
    void addPhrase();

private:
    void rebuild();
    void removeDraft(const QString &draftId);
    void replaceDraft(const QString &draftId, const Keyterm &entry);

    VocabularyCubit &_cubit;
    Clock &_clock;
    QStringList _order;
    int _draftCounter = 0;
    QMap<QString, QPointer<PhraseRow>> _rows;
    QVBoxLayout *_rowsLayout;
    QWidget *_add;
    SettingsEmptyState *_empty;
    DictionaryValidationError *_listError;
    StreamSubscription _states;
};

// The Vocabulary tab's page: its title and, behind the load status, the editable list.
// Reads its VocabularyCubit from the scope above (which makes it).
class DictionaryView : public QWidget {
    Q_OBJECT

public:
    DictionaryView(Clock &clock, QWidget *parent);

    DictionarySettingsView *list() const { return _list; }

private:
    void render();

    VocabularyCubit &_cubit;
    QLabel *_title;
    AsyncStatusView *_status;
    DictionarySettingsView *_list;
    StreamSubscription _states;
};

} // namespace qv

#pragma once

#include "apps/desktop/features/onboarding/bloc/onboarding_state.h"
#include "runtime/async/stream.h"

#include <QFrame>
#include <QPlainTextEdit>
#include <QWidget>

class QLabel;

namespace qv {

class OnboardingCubit;
class PrimaryButton;
class PushToTalkShortcutService;
class RichShortcutText;

// A card drawn like the record window of a medical records system: a coloured header
// band with "Sample EHR" above the practice field.
class PracticeTextCard : public QFrame {
    Q_OBJECT

public:
    PracticeTextCard(QWidget *child, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *_header;
};

// "Well done!" on a tilted label over the card's top-right corner.
class PracticeSuccessBadge : public QWidget {
    Q_OBJECT

public:
    static constexpr qreal kTurn = 0.18;

    explicit PracticeSuccessBadge(QWidget *parent);

    // How far into the card's header band the turned badge reaches: less than the band's
    // inset above its text.
    static constexpr int kIntoBand = 12;

    // The badge's own box, before it is turned.
    QSize boxSize() const { return _box; }
    // How far the badge stands above the card's top edge: the room kept free above it.
    int overhang() const { return height() - kIntoBand; }
    // Places the badge at `card`'s top-right corner, its right side 8 px beyond the card
    // and its lowest point in the header band above the band's text.
    void placeOver(const QWidget *card);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text;
    QFont _font;
    QSize _box;
};

// A borderless practice field that grows with its text from `minLines` to `maxLines`
// lines and scrolls beyond that.
class PracticeField : public QPlainTextEdit {
    Q_OBJECT

public:
    PracticeField(int minLines, int maxLines, QWidget *parent);

    // A text shown while the field is empty (the field takes no part in its layout).
    void setHint(QWidget *hint);

    QWidget *hint() const { return _hint; }
    // The lines of text the field has room for.
    int visibleLines() const;

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fit();

    int _minLines;
    int _maxLines;
    QWidget *_hint = nullptr;
};

// The practice and selection-practice steps: the field inside the card, the badge once
// the step's goal is reached, and Continue.
class PracticeStepView : public QWidget {
    Q_OBJECT

public:
    enum class Kind { practice, selection };

    PracticeStepView(Kind kind, OnboardingCubit &cubit, QWidget *parent);
    ~PracticeStepView() override;

    PracticeField *field() const { return _field; }
    PrimaryButton *continueButton() const { return _continue; }
    // Null while the step's goal is not reached.
    PracticeSuccessBadge *badge() const { return _badge->isVisible() ? _badge : nullptr; }
    RichShortcutText *instructions() const { return _instructions; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool succeeded(const OnboardingState &state) const;
    void render(const OnboardingState &state);

    Kind _kind;
    OnboardingCubit &_cubit;
    PracticeTextCard *_card;
    PracticeField *_field;
    PracticeSuccessBadge *_badge;
    PrimaryButton *_continue;
    RichShortcutText *_instructions = nullptr;
    bool _translating = false;
    std::optional<bool> _shownSuccess;
    StreamSubscription _states;
};

} // namespace qv

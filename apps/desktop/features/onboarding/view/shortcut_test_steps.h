#pragma once

#include "apps/desktop/features/onboarding/bloc/onboarding_state.h"
#include "runtime/async/stream.h"

#include <QVariantAnimation>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace qv {

class OnboardingCubit;
class PrimaryButton;
class PushToTalkSettingsSection;
class PushToTalkShortcutService;
class RichShortcutText;

// The on-screen indicator of the shortcut steps: a pill that shows a microphone and the
// waiting text, or, in its active look, only its text inside a thick primary border.
class ShortcutPill : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHeight = 64;

    explicit ShortcutPill(QWidget *parent);

    void set(bool active, const QString &text);
    bool isActive() const { return _active; }
    QString text() const { return _fullText; }
    // The label that shows the text (cut with an ellipsis when the pill is too narrow).
    QLabel *label() const { return _text; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fitText();

    bool _active = false;
    QString _fullText;
    QLabel *_icon;
    QLabel *_text;
    // 0 = waiting look, 1 = active look; the border moves between them.
    QVariantAnimation _look;
};

// The shortcut test and the double-tap test: the same arrangement, each with its own
// texts and its own flag. Everything naming the combination follows it; only the pill
// and Continue follow the state holder, each through its one flag.
class ShortcutTestView : public QWidget {
    Q_OBJECT

public:
    enum class Kind { press, doubleTap };

    ShortcutTestView(Kind kind, OnboardingCubit &cubit, QWidget *parent);
    ~ShortcutTestView() override;

    ShortcutPill *pill() const { return _pill; }
    PrimaryButton *continueButton() const { return _continue; }
    QPushButton *changeShortcutButton() const { return _change; }
    RichShortcutText *description() const { return _description; }

private:
    // The step's flag: held now on the shortcut test, seen once on the double-tap test.
    bool pillActive(const OnboardingState &state) const;
    bool passed(const OnboardingState &state) const;
    void renderPill(bool active);
    void renderContinue(bool passed);

    Kind _kind;
    OnboardingCubit &_cubit;
    PushToTalkShortcutService &_shortcuts;
    ShortcutPill *_pill;
    PrimaryButton *_continue;
    QPushButton *_change;
    RichShortcutText *_description;
    bool _shownActive = false;
    StreamSubscription _states;
    StreamSubscription _comboChanges;
};

// The help overlay of the shortcut steps: a dimmed backdrop that swallows every click,
// and a panel with the push-to-talk section of the settings. Its close button closes it,
// and so does Escape; Tab goes round its own controls only.
class ShortcutHelpDialog : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMaximumPanelWidth = 680;

    ShortcutHelpDialog(OnboardingCubit &cubit, QWidget *parent);

    QWidget *panel() const { return _panel; }
    QToolButton *closeButton() const { return _close; }
    PushToTalkSettingsSection *section() const { return _section; }

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    OnboardingCubit &_cubit;
    QWidget *_panel;
    QWidget *_content = nullptr;
    QScrollArea *_scroll;
    QToolButton *_close;
    PushToTalkSettingsSection *_section = nullptr;
};

} // namespace qv

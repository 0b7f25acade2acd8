#pragma once

#include <QFrame>
#include <QIcon>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace qv {

class OnboardingCubit;

// The frame of every onboarding step, top to bottom: a row with Back (and Skip), spare
// height (2 shares), the title, the description, the content, spare height (3 shares),
// and the footer. Back calls goBack, Skip completeOnboarding; both are always enabled.
class GuidedStep : public QWidget {
    Q_OBJECT

public:
    struct Params {
        bool showBack = true;
        // Only with showBack.
        bool showSkip = true;
        QString title{};
        // Each optional; the step takes them over.
        QWidget *description = nullptr;
        QWidget *content = nullptr;
        QWidget *footer = nullptr;
    };

    GuidedStep(OnboardingCubit &cubit, Params params, QWidget *parent);

    // Null when not shown.
    QPushButton *backButton() const { return _back; }
    QPushButton *skipButton() const { return _skip; }
    // Where the keyboard starts on the step: its first control below Back and Skip; null
    // while the step has none to offer (a device list still loading, say).
    QWidget *firstContentControl() const;
    QLabel *titleLabel() const { return _title; }

private:
    QPushButton *_back = nullptr;
    QPushButton *_skip = nullptr;
    QLabel *_title = nullptr;
};

// A rounded, outlined card with a prompt above its child.
class TestCard : public QFrame {
    Q_OBJECT

public:
    TestCard(const QString &prompt, QWidget *child, QWidget *parent);

    QLabel *promptLabel() const { return _prompt; }

private:
    QLabel *_prompt;
};

// The step's main action: a filled button at least 50 px high, disabled while it has no action.
class PrimaryButton : public QPushButton {
    Q_OBJECT

public:
    PrimaryButton(const QString &label, std::function<void()> onPressed, QWidget *parent);

    // None disables the button.
    void setOnPressed(std::function<void()> onPressed);

private:
    std::function<void()> _onPressed;
};

// One choice of several: filled while selected, outlined otherwise; accessibility reads it
// as checked or not. With an icon, the icon (20 px) leads the label.
class SelectableButton : public QPushButton {
    Q_OBJECT

public:
    struct Params {
        bool selected = false;
        QString label{};
        std::function<void()> onPressed{};
        // The button's objectName.
        QString key{};
        std::optional<QIcon> icon{};
        // A style sheet of the button's own (insets, corners, font), on top of the theme's.
        QString style{};
    };

    SelectableButton(Params params, QWidget *parent);

    void setSelected(bool selected);
    bool isSelected() const { return _selected; }

private:
    bool _selected = false;
    std::function<void()> _onPressed;
};

} // namespace qv

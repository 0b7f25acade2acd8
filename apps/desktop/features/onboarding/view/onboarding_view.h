#pragma once

#include "apps/desktop/features/onboarding/bloc/onboarding_state.h"
#include "runtime/async/stream.h"

#include <QPixmap>
#include <QWidget>

class QScrollArea;

namespace qv {

class OnboardingCubit;

// The onboarding's photo, scaled to cover its area and centred.
class OnboardingPhoto : public QWidget {
    Q_OBJECT

public:
    OnboardingPhoto(QPixmap image, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap _image;
};

// The onboarding's two panes: from 900 px of width the photo on the left and the step on
// the right (0.4 of the width, kept within 440 to 560); below that the step alone. The
// step scrolls when the window is too low for it and is stretched to the pane otherwise.
class OnboardingLayout : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPhotoMinimumWidth = 900;
    // The login screen's photo.
    static constexpr const char *kPhotoAsset = ":/assets/images/onboarding_view.png";

    explicit OnboardingLayout(QWidget *parent);

    // The content pane's width in a window `width` wide.
    static int contentPaneWidth(int width);
    // The content's insets inside a pane `paneWidth` wide in a window `height` high.
    static QMargins contentInsets(int paneWidth, int height);

    // Replaces (and deletes, on a later turn) the step shown.
    void setChild(QWidget *child);
    QWidget *child() const { return _child; }
    // Null while hidden.
    OnboardingPhoto *photo() const { return _photo->isVisible() ? _photo : nullptr; }
    QWidget *contentPane() const { return _pane; }
    QScrollArea *scrollArea() const { return _scroll; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    OnboardingPhoto *_photo;
    QWidget *_pane;
    QScrollArea *_scroll;
    QWidget *_child = nullptr;
};

// The onboarding screen: the layout with the screen of the current step, and the shortcut
// help over everything while it is open. Builds a step's screen when the step changes.
class OnboardingView : public QWidget {
    Q_OBJECT

public:
    OnboardingView(OnboardingCubit &cubit, QWidget *parent);
    ~OnboardingView() override;

    OnboardingLayout *onboardingLayout() const { return _layout; }
    // Null while closed.
    QWidget *helpOverlay() const { return _help; }
    OnboardingStep shownStep() const { return _shownStep; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void render(const OnboardingState &state);
    void showStep(OnboardingStep step);

    OnboardingCubit &_cubit;
    QWidget *_content;
    OnboardingLayout *_layout;
    QWidget *_help = nullptr;
    OnboardingStep _shownStep = OnboardingStep::goals;
    bool _built = false;
    StreamSubscription _states;
};

} // namespace qv

#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace qv {

class ThemedRoot;

// How the keyboard focus shows: a ring around the focused control, apart from it by a
// gap through which the ground around shows, so the ring stands out from dark and light
// controls alike and needs only to contrast with that ground.
struct FocusRingStyle {
    QColor color;
    int width = 2;
    int gap = 2;
    // For controls that name no corner radius of their own.
    int cornerRadius = 8;

    // How far the ring reaches beyond the control's edges.
    int reach() const { return gap + width; }
};

// The corner radius of the control's outline, which the ring follows at its distance.
void setFocusRingRadius(QWidget *control, int radius);
// While `control` has the focus, the ring goes around `target` (a part of it, or the
// control that stands for it): for a widget that takes the keys in another's name.
void setFocusRingTarget(QWidget *control, QWidget *target);

// The ring itself: a child of the focused control's window, above everything in it,
// passing every click through.
class FocusRingFrame : public QWidget {
    Q_OBJECT

public:
    explicit FocusRingFrame(QWidget *window);

    // Places the ring around `box` (window coordinates) with `radius` at its corners,
    // drawn only where it lies within `visible` (the part of the control its ancestors
    // leave in view, widened by the ring's reach).
    void place(const FocusRingStyle &style, const QRect &box, int radius, const QRect &visible);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    FocusRingStyle _style;
    int _radius = 0;
    QRect _clip;
};

// Shows the ring of `root`'s theme around the control below it that has the keyboard
// focus. As browsers do, the ring shows while the keyboard is in use (the last input was a
// key, or none came yet) and always on text fields; a click hides it until the next key.
class FocusRingController : public QObject {
    Q_OBJECT

public:
    explicit FocusRingController(ThemedRoot *root);
    ~FocusRingController() override;

    // The frame shown now, null when none.
    FocusRingFrame *frame() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void follow();
    bool ownsControl(const QWidget *control) const;
    bool showsOn(const QWidget *control) const;

    ThemedRoot *_root;
    QPointer<QWidget> _control;
    QPointer<FocusRingFrame> _frame;
    bool _keyboard = true;
};

} // namespace qv

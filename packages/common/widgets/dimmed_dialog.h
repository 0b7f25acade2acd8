#pragma once

#include <QDialog>
#include <QPointer>

class QAbstractButton;

namespace qv {

class ToastOverlay;

// A modal dialog drawn inside the window that opens it: it covers that window, dims it,
// and shows its content on a white card with rounded corners and a soft shadow; a click on the dimmed area or
// Escape closes it. Frameless, so a window manager adds no title of its own. Toasts
// meant for the window show on the dialog while it is open.
// Enter presses the focused button, else the dialog's default button if it has one, else
// nothing: never a button Qt would choose on its own (the first one, a Cancel maybe).
class DimmedDialog : public QDialog {
    Q_OBJECT

public:
    explicit DimmedDialog(QWidget *opener);
    ~DimmedDialog() override;

    // The card's place inside the dialog (which covers the window).
    virtual QRect cardGeometry() const = 0;

    // What Enter presses while the focus is on no button; null for nothing.
    void setDefaultButton(QAbstractButton *button);
    QAbstractButton *defaultButton() const;

protected:
    // The transparent area that fills the dialog, inside the toasts: content goes here.
    QWidget *area() const { return _area; }
    // Places the content after the dialog's size changed.
    virtual void placeCard() = 0;
    int cornerRadius() const { return _cornerRadius; }
    void setCornerRadius(int radius) { _cornerRadius = radius; }

    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void followWindow();

    QPointer<QWidget> _window;
    QPointer<QAbstractButton> _defaultButton;
    ToastOverlay *_toasts = nullptr;
    QWidget *_area = nullptr;
    int _cornerRadius = 8;
};

} // namespace qv

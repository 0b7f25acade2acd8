#pragma once

#include "runtime/async/clock.h"

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <vector>

class QLabel;

namespace qv {

// One error toast: red accent, error icon, the text as its title and a close button.
class ErrorToast : public QFrame {
    Q_OBJECT

public:
    ErrorToast(const QString &title, QWidget *parent);

    QString title() const;

Q_SIGNALS:
    void closeRequested();

private:
    QLabel *_title;
};

// Hosts a view and shows toasts over it at the top right, newest below the older ones.
// Each toast closes by itself after four seconds or by its close button.
class ToastOverlay : public QWidget {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kToastDuration{4};

    ToastOverlay(Clock &clock, QWidget *parent = nullptr);
    ~ToastOverlay() override;

    void setContent(QWidget *content);
    QWidget *content() const { return _content; }

    // Shows the toast here, or on the cover while one is set.
    void showToast(const QString &text);
    std::vector<ErrorToast *> toasts() const;

    // While `cover` lives (a modal window over this one), toasts meant for this overlay
    // show on it instead, where the user sees them.
    void setCover(ToastOverlay *cover) { _cover = cover; }
    Clock &clock() const { return _clock; }

    // The nearest overlay at or above `widget`, or nullptr.
    static ToastOverlay *of(const QWidget *widget);

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Shown {
        QPointer<ErrorToast> toast;
        Timer expiry;
    };
    void dismiss(ErrorToast *toast);
    void place();

    Clock &_clock;
    QPointer<ToastOverlay> _cover;
    QWidget *_content = nullptr;
    std::vector<Shown> _shown;
};

// Shows `text` as an error toast in the overlay above `context`. Nothing happens when the
// text is empty, or the context is gone or has no overlay above it.
void showToastNotification(const QPointer<QWidget> &context, const QString &text);

} // namespace qv

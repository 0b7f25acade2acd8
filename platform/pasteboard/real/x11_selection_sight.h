#pragma once

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QObject>

#include <functional>
#include <list>
#include <memory>

class QSocketNotifier;

namespace qv::platform {

// When another application can see what this application just put on an X selection
// (CLIPBOARD or PRIMARY). An application that keeps track of the clipboard (GTK's
// terminals enable their paste only then) asks the new owner which types it offers,
// on its own schedule, after it has heard of the change; a paste keystroke that
// arrives before is ignored. So the application's window is pinged (`_NET_WM_PING`):
// its answer comes after it has taken in the change and sent any question of its own,
// and a note this watch then sends to Qt's owner window arrives after that question.
// The question, or the note, tells that the application has seen the content. Xlib
// stays in the source file; the ping's answer is read on a connection of its own.
class X11SelectionSight final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // None where Qt does not run on X11.
    static std::unique_ptr<X11SelectionSight> open(QClipboard::Mode mode);
    ~X11SelectionSight() override;

    // Calls `seen` on a later turn once the application of `window` has asked for the
    // selection's types or has answered a ping sent after this application took the
    // selection; Qt's answers to it have reached the server then. None when there is
    // nothing to wait for: this application does not own the selection, or the window
    // answers no pings (its application can only read the selection when it pastes).
    // Dropping the handle ends the watch.
    std::shared_ptr<void> watch(unsigned long window, std::function<void()> seen);

    // Calls `answered` on a later turn once the selection's owner has answered which
    // types it offers, asked on this watch's own connection so that nothing here waits
    // for it. None when nobody owns the selection. Dropping the handle ends the wait.
    std::shared_ptr<void> askOwner(std::function<void()> answered);

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    struct Watch;

    X11SelectionSight(void *qtDisplay, void *display, QClipboard::Mode mode);
    void readEvents();
    void see(const std::shared_ptr<Watch> &watch);
    void end(Watch *watch);
    void listenForPongs(bool listen);
    // The owner answered: every question waiting is answered on a later turn.
    void answerAsks();

    void *_qtDisplay;
    void *_display;
    QSocketNotifier *_notifier = nullptr;
    unsigned long _selection = 0;
    unsigned long _targets = 0;
    unsigned long _protocols = 0;
    unsigned long _ping = 0;
    unsigned long _note = 0;
    long _nextToken = 1;
    std::list<std::weak_ptr<Watch>> _watches;
    // Where the owner's answers to askOwner go; made at the first question.
    unsigned long _askWindow = 0;
    unsigned long _askProperty = 0;
    std::list<std::weak_ptr<std::function<void()>>> _asks;
};

} // namespace qv::platform

#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

class QProcessEnvironment;
class QSocketNotifier;

namespace qv {

// One quorvane per desktop session. The first start holds the session's place (a lock
// file in the user's private runtime folder, held until the process ends) and listens on
// the socket beside it; a later start hands its arguments over there, the running one
// shows its window, and the later start ends. A start that finds the place held but
// nobody answering (the holder is still starting, or it is ending) waits for the answer
// or for the place to come free, and claims it then; so a relaunched copy takes over
// from a process that is on its way out instead of handing over to it.
//
// Both ends check who is at the other end (the same user, as the kernel says), messages
// are one bounded frame each way, and every wait has a deadline.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        // This process holds the place.
        claimed,
        // The running instance took the arguments and shows its window.
        handedOver,
        // The place is held but its holder neither answered nor ended in time, or it
        // answered as another user: this start must not go on.
        refused,
        // No private folder for the place: the start goes on without one.
        unavailable,
    };
    struct Start {
        Outcome outcome = Outcome::unavailable;
        // Why, for the log: the holder's process for a hand-over, the reason otherwise.
        QString detail;
    };

    static constexpr std::chrono::milliseconds kHandOverLimit{15000};
    // A hand-over is one small message: a start's arguments.
    static constexpr qsizetype kMaxMessage = 64 * 1024;

    // The place name of the session this process shows its windows on: the X display,
    // or the Wayland display. None on a platform without a display (offscreen): there
    // every start is its own.
    static std::optional<QString> sessionPlace(const QString &platformName, const QProcessEnvironment &environment);

    // The place `name` in the user's runtime folder ("<runtime>/quorvane").
    explicit SingleInstance(const QString &name);
    // The place `name` in `directory` (tests).
    SingleInstance(const QString &directory, const QString &name);
    ~SingleInstance() override;

    QString socketPath() const { return _socketPath; }

    // Claims the place, or hands `arguments` to its holder; blocks for at most `limit`.
    Start claimOrHandOver(const QStringList &arguments, std::chrono::milliseconds limit = kHandOverLimit);

    // Once claimed: answers every hand-over, running `reopen` with its arguments first.
    void serve(std::function<void(const QStringList &arguments)> reopen);
    // Takes no more hand-overs (the process is ending); the place stays held until the
    // process has gone, so a new start waits for it and then claims it.
    void stopServing();

private:
    void acceptOne();
    bool tryLock();

    QString _directory;
    QString _name;
    QString _socketPath;
    QString _lockPath;
    int _lockFd = -1;
    bool _locked = false;
    int _listenFd = -1;
    std::unique_ptr<QSocketNotifier> _listener;
    std::function<void(const QStringList &)> _reopen;
};

} // namespace qv

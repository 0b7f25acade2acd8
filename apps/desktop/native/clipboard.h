#pragma once

#include "apps/desktop/native/text_target_kind.h"
#include "platform/pasteboard/pasteboard.h"
#include "runtime/async/clock.h"

#include <QString>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>

namespace qv {

namespace platform {
class DiagnosticLog;
class Keyboard;
} // namespace platform

// Pasted text that is handed out only when the target application reads it, so the
// host learns whether, and when, the paste was taken.
class TextPromise final : public platform::PasteboardDataProvider {
public:
    TextPromise(QString text, Clock &clock, std::chrono::milliseconds quietPeriod);

    // Calls `completion` once: true `quietPeriod` after the last read that began within
    // `within`, false after `within` when nothing read the text. Replaces an earlier one.
    void waitForRead(Clock::Duration within, std::function<void(bool)> completion);
    // Calls the stored completion, if any, with whether the text was read.
    void complete();
    // Forgets the completion and stops every check; later reads still get the text.
    void abandon();

    std::optional<QByteArray> provideData(const QString &type) override;

private:
    QString _text;
    Clock &_clock;
    std::chrono::milliseconds _quietPeriod;
    std::optional<Clock::TimePoint> _lastRead;
    bool _abandoned = false;
    std::function<void(bool)> _completion;
    Timer _deadline;
    Timer _quiet;
};

// Copying the frontmost application's selection and pasting text into it, through the
// general clipboard (or, for a terminal that pastes only from it, the PRIMARY selection)
// and the copy and paste keystrokes. Both put the user's content back afterwards unless
// someone wrote to it meanwhile; a copy that the application makes only after that is
// undone as well, for as long as a copy may take.
class Clipboard {
public:
    static constexpr std::chrono::milliseconds copyDelay{100};
    // How long a busy application may take to copy: the clipboard is looked at every
    // `copyDelay` until it changes or this has passed since the keystroke.
    static constexpr std::chrono::milliseconds copyWait{600};
    static constexpr std::chrono::milliseconds readDeadline{2000};
    // How long the paste keystroke waits for the target to see the new content.
    static constexpr std::chrono::milliseconds sightLimit{500};
    // How long the application holding the user's content may take to answer before the
    // copy or paste is given up: its content is read only once it answers, so an
    // application that hangs never holds up this one.
    static constexpr std::chrono::milliseconds ownerAnswerLimit{1000};
    static constexpr std::chrono::milliseconds quietPeriod{200};

    Clipboard(platform::Pasteboard &pasteboard, platform::Pasteboard &primarySelection, platform::Keyboard &keyboard,
              Clock &clock, platform::DiagnosticLog &log);
    // An operation still running puts the user's clipboard back at once (when nobody
    // else wrote to it meanwhile); its callback is not called.
    ~Clipboard();
    Clipboard(const Clipboard &) = delete;
    Clipboard &operator=(const Clipboard &) = delete;

    // What a copy brought.
    struct Copy {
        // The copied plain text; none when nothing was copied within `copyWait`.
        std::optional<QString> text;
        // The text of the PRIMARY selection right after the copy, where it was asked for.
        std::optional<QString> primarySelection;
    };
    // Calls `done` once, `copyDelay` later or as soon as the copy shows after that, with
    // what was copied. With `readPrimarySelection` the PRIMARY selection is read too,
    // before the user's clipboard is put back: an application may take the clipboard
    // again when it is asked for its selection (AbiWord does). The copy keystroke goes
    // out only if `stillWanted` (when given) says so once every key the user pressed so
    // far has been taken in; otherwise `done` gets nothing at once. What was copied is
    // read only once the application holding it answers, as the user's content is; one
    // that does not within ownerAnswerLimit makes the copy bring nothing.
    void copySelection(bool readPrimarySelection, std::function<void(Copy)> done, std::function<bool()> stillWanted = {});
    // Calls `done` once with whether the frontmost application read the text, offered
    // where `keystroke` takes it from. The keystroke goes out once the application of
    // `window` (the window system's name of the focused window, 0 when unknown) can see
    // the text offered, or after `sightLimit`: one that comes before is ignored by
    // applications that enable their paste only when they know what there is to paste.
    // Both the copy and the paste read the user's content only once the application
    // holding it answers; one that does not within ownerAnswerLimit gets no keystroke,
    // and the copy brings nothing, the paste false.
    void paste(const QString &text, std::function<void(bool)> done) { paste(text, PasteKeystroke{}, 0, std::move(done)); }
    void paste(const QString &text, const PasteKeystroke &keystroke, quint64 window, std::function<void(bool)> done);
    // Calls `done` with the plain text of the PRIMARY selection as its owner gives it, read
    // without any keystroke once the owner answers; none when it holds none or does not
    // answer within ownerAnswerLimit.
    void readPrimarySelection(std::function<void(std::optional<QString>)> done);

private:
    struct Operation {
        platform::Pasteboard *pasteboard = nullptr;
        std::vector<platform::PasteboardItem> snapshot;
        // A copy: the count before the keystroke (a different count means something was
        // copied). A paste: the count after our write (the same count means nobody wrote since).
        qint64 changeCount = 0;
        std::shared_ptr<TextPromise> promise; // a paste's
        PasteKeystroke keystroke;             // a paste's
        std::shared_ptr<void> sight;          // a paste's, until its keystroke goes
        std::function<void(bool)> pasted;     // a paste's
        Clock::TimePoint copyUntil{};         // a copy's
        bool readPrimarySelection = false;    // a copy's
        std::function<void(Copy)> copied;     // a copy's
        // A copy that has answered: until then a late copy of the application is undone.
        Clock::TimePoint guardUntil{};
        bool guarding = false;
        Timer timer;
    };

    // A wait for the owner of a pasteboard's content to answer.
    struct OwnerWait {
        std::shared_ptr<void> ask;
        Timer timer;
    };

    // Whether the copy and paste keystrokes reach windows that read the clipboard
    // quorvane writes (on Qt's Wayland platform the keys still go to X).
    bool keystrokesUseOurClipboard() const;
    static std::vector<platform::PasteboardItem> snapshot(platform::Pasteboard &pasteboard);
    // Runs `go` once the application holding `pasteboard`'s content answers (at once where
    // there is none to ask), `gaveUp` when it has not within ownerAnswerLimit.
    void whenOwnerAnswers(platform::Pasteboard &pasteboard, std::function<void()> go, std::function<void()> gaveUp);
    void startCopy(bool readPrimarySelection, std::function<void(Copy)> done, std::function<bool()> stillWanted);
    void startPaste(platform::Pasteboard &pasteboard, const QString &text, const PasteKeystroke &keystroke,
                    quint64 window, std::function<void(bool)> done);
    // Reads what the application copied (and the PRIMARY selection where asked, once its
    // owner answers), puts the user's content back and answers the copy; `answered` false:
    // the application did not answer, and the copy brings nothing.
    void readCopy(const std::weak_ptr<Operation> &operation, bool answered);
    // Puts the snapshot back in place of whatever the clipboard holds.
    void putBack(const Operation &operation);
    void finish(const std::shared_ptr<Operation> &operation);
    void checkCopy(const std::shared_ptr<Operation> &operation);
    // After a copy answered: for `copyWait` more, a change of the clipboard (the
    // application's copy coming late) is replaced by the user's content again.
    void guardAfterCopy(const std::shared_ptr<Operation> &operation);
    void checkGuard(const std::shared_ptr<Operation> &operation);
    // Ends the guards of `pasteboard`: quorvane writes to it now.
    void endGuards(const platform::Pasteboard &pasteboard);
    void pressPaste(const std::shared_ptr<Operation> &operation);

    platform::Pasteboard &_pasteboard;
    platform::Pasteboard &_primarySelection;
    platform::Keyboard &_keyboard;
    Clock &_clock;
    platform::DiagnosticLog &_log;
    std::list<std::shared_ptr<Operation>> _running;
    std::list<std::shared_ptr<OwnerWait>> _ownerWaits;
};

} // namespace qv

#include "clipboard.h"

#include "platform/diagnostics/diagnostic_log.h"
#include "platform/keyboard/keyboard.h"

#include <QTextBoundaryFinder>

namespace qv {

namespace {

// What a user counts as characters: an emoji with its modifiers is one.
qsizetype perceivedLength(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0) {
        ++count;
    }
    return count;
}

} // namespace

TextPromise::TextPromise(QString text, Clock &clock, std::chrono::milliseconds quietPeriod)
    : _text(std::move(text))
    , _clock(clock)
    , _quietPeriod(quietPeriod)
{
}

void TextPromise::waitForRead(Clock::Duration within, std::function<void(bool)> completion)
{
    _completion = std::move(completion);
    _deadline = _clock.oneShot(within, [this] {
        if (!_lastRead) {
            complete();
        }
    });
}

void TextPromise::complete()
{
    if (auto completion = std::move(_completion)) {
        _completion = nullptr;
        completion(_lastRead.has_value());
    }
}

void TextPromise::abandon()
{
    _abandoned = true;
    _completion = nullptr;
    _deadline.cancel();
    _quiet.cancel();
}

std::optional<QByteArray> TextPromise::provideData(const QString &)
{
    if (_abandoned) {
        return _text.toUtf8();
    }
    _lastRead = _clock.now();
    // A newer read restarts the quiet period: the paste is done once reading stops.
    _quiet = _clock.oneShot(_quietPeriod, [this] { complete(); });
    return _text.toUtf8();
}

Clipboard::Clipboard(platform::Pasteboard &pasteboard, platform::Pasteboard &primarySelection,
                     platform::Keyboard &keyboard, Clock &clock, platform::DiagnosticLog &log)
    : _pasteboard(pasteboard)
    , _primarySelection(primarySelection)
    , _keyboard(keyboard)
    , _clock(clock)
    , _log(log)
{
}

Clipboard::~Clipboard()
{
    // Quitting in the middle must not leave the user with our text, or with nothing.
    for (const auto &operation : _running) {
        operation->timer.cancel();
        const bool changed = operation->pasteboard->changeCount() != operation->changeCount;
        if (operation->promise) {
            operation->promise->abandon();
            if (!changed) {
                putBack(*operation);
            }
        } else if (changed) {
            putBack(*operation);
        }
    }
}

std::vector<platform::PasteboardItem> Clipboard::snapshot(platform::Pasteboard &pasteboard)
{
    std::vector<platform::PasteboardItem> items;
    const std::vector<QStringList> types = pasteboard.itemTypes();
    for (std::size_t i = 0; i < types.size(); ++i) {
        platform::PasteboardItem copy;
        for (const QString &type : types[i]) {
            if (const auto data = pasteboard.data(i, type)) {
                copy.setData(type, *data);
            }
        }
        items.push_back(std::move(copy));
    }
    return items;
}

void Clipboard::putBack(const Operation &operation)
{
    operation.pasteboard->clearContents();
    operation.pasteboard->writeItems(operation.snapshot);
}

void Clipboard::finish(const std::shared_ptr<Operation> &operation)
{
    _running.remove(operation);
}

void Clipboard::whenOwnerAnswers(platform::Pasteboard &pasteboard, std::function<void()> go, std::function<void()> gaveUp)
{
    auto wait = std::make_shared<OwnerWait>();
    const std::weak_ptr<OwnerWait> weak = wait;
    auto settle = [this, weak](const std::function<void()> &then) {
        const auto waiting = weak.lock();
        if (!waiting) {
            return;
        }
        _ownerWaits.remove(waiting);
        then();
    };
    wait->ask = pasteboard.askOwner([settle, go] { settle(go); });
    if (!wait->ask) {
        go();
        return;
    }
    wait->timer = _clock.oneShot(ownerAnswerLimit, [settle, gaveUp] { settle(gaveUp); });
    _ownerWaits.push_back(std::move(wait));
}

void Clipboard::copySelection(bool readPrimarySelection, std::function<void(Copy)> done, std::function<bool()> stillWanted)
{
    // A release of the push-to-talk keys already on its way decides against the copy.
    _keyboard.catchUp();
    if (stillWanted && !stillWanted()) {
        done({});
        return;
    }
    // A copy into a clipboard quorvane does not see would bring nothing.
    if (!keystrokesUseOurClipboard()) {
        done({});
        return;
    }
    auto answer = std::make_shared<std::function<void(Copy)>>(std::move(done));
    whenOwnerAnswers(
        _pasteboard,
        [this, readPrimarySelection, answer, stillWanted] { startCopy(readPrimarySelection, std::move(*answer), stillWanted); },
        [this, answer] {
            // The user's content cannot be read to be put back: no copy replaces it.
            _log.write(QStringLiteral("[quorvane] TextInsertion: the clipboard's owner does not answer, no copy"));
            (*answer)({});
        });
}

void Clipboard::startCopy(bool readPrimarySelection, std::function<void(Copy)> done, std::function<bool()> stillWanted)
{
    // The user may have let go while the clipboard's owner answered.
    _keyboard.catchUp();
    if (stillWanted && !stillWanted()) {
        done({});
        return;
    }
    endGuards(_pasteboard);
    auto operation = std::make_shared<Operation>();
    operation->pasteboard = &_pasteboard;
    operation->snapshot = snapshot(_pasteboard);
    operation->changeCount = _pasteboard.changeCount();
    _running.push_back(operation);
    _keyboard.postKeystroke(platform::VirtualKey::c, platform::ModifierFlag::Command);
    operation->copyUntil = _clock.now() + copyWait;
    operation->readPrimarySelection = readPrimarySelection;
    operation->copied = std::move(done);
    checkCopy(operation);
}

void Clipboard::checkCopy(const std::shared_ptr<Operation> &operation)
{
    // The application copies on its own time, later on a busy machine; whether it did
    // shows in the change count. A copy that came after the answer would stay in place
    // of the user's content, so the answer waits for it up to a bound.
    operation->timer = _clock.oneShot(copyDelay, [this, weak = std::weak_ptr<Operation>(operation)] {
        const auto running = weak.lock();
        if (!running) {
            return;
        }
        const bool changed = _pasteboard.changeCount() != running->changeCount;
        if (!changed && _clock.now() < running->copyUntil) {
            checkCopy(running);
            return;
        }
        if (!changed) {
            auto done = std::move(running->copied);
            // The application may still copy, after the answer: that is undone.
            guardAfterCopy(running);
            done({});
            return;
        }
        // The application that copied may hang right after: what it copied is read only
        // once it answers, as the user's content is before the keystroke.
        whenOwnerAnswers(
            _pasteboard, [this, weak] { readCopy(weak, true); },
            [this, weak] {
                _log.write(QStringLiteral("[quorvane] TextInsertion: the application that copied does not answer, no copy"));
                readCopy(weak, false);
            });
    });
}

void Clipboard::readCopy(const std::weak_ptr<Operation> &operation, bool answered)
{
    const auto running = operation.lock();
    if (!running) {
        return;
    }
    const auto end = [this, running](std::optional<Copy> copy) {
        auto done = std::move(running->copied);
        putBack(*running);
        running->changeCount = _pasteboard.changeCount();
        guardAfterCopy(running);
        done(copy ? std::move(*copy) : Copy{});
    };
    if (!answered) {
        end(std::nullopt);
        return;
    }
    Copy copy{_pasteboard.string(), std::nullopt};
    if (!running->readPrimarySelection) {
        end(std::move(copy));
        return;
    }
    auto read = std::make_shared<Copy>(std::move(copy));
    whenOwnerAnswers(
        _primarySelection,
        [this, read, end] {
            read->primarySelection = _primarySelection.string();
            end(std::move(*read));
        },
        [this, read, end] {
            _log.write(QStringLiteral("[quorvane] TextInsertion: the PRIMARY selection's owner does not answer"));
            end(std::move(*read));
        });
}

bool Clipboard::keystrokesUseOurClipboard() const
{
    const QString clipboardSystem = _pasteboard.windowSystem();
    const QString keystrokeSystem = _keyboard.windowSystem();
    return clipboardSystem.isEmpty() || keystrokeSystem.isEmpty() || clipboardSystem == keystrokeSystem;
}

void Clipboard::guardAfterCopy(const std::shared_ptr<Operation> &operation)
{
    operation->guarding = true;
    operation->guardUntil = _clock.now() + copyWait;
    checkGuard(operation);
}

void Clipboard::checkGuard(const std::shared_ptr<Operation> &operation)
{
    operation->timer = _clock.oneShot(copyDelay, [this, weak = std::weak_ptr<Operation>(operation)] {
        const auto running = weak.lock();
        if (!running) {
            return;
        }
        if (_pasteboard.changeCount() != running->changeCount) {
            // A busy application answered the copy keystroke only now: the user's content
            // goes back in place of it.
            _log.write(QStringLiteral("[quorvane] TextInsertion: a late copy was undone"));
            putBack(*running);
            running->changeCount = _pasteboard.changeCount();
        }
        if (_clock.now() < running->guardUntil) {
            checkGuard(running);
        } else {
            finish(running);
        }
    });
}

void Clipboard::endGuards(const platform::Pasteboard &pasteboard)
{
    for (auto it = _running.begin(); it != _running.end();) {
        if ((*it)->guarding && (*it)->pasteboard == &pasteboard) {
            (*it)->timer.cancel();
            it = _running.erase(it);
        } else {
            ++it;
        }
    }
}

void Clipboard::readPrimarySelection(std::function<void(std::optional<QString>)> done)
{
    auto answer = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
    whenOwnerAnswers(
        _primarySelection, [this, answer] { (*answer)(_primarySelection.string()); },
        [this, answer] {
            _log.write(QStringLiteral("[quorvane] TextInsertion: the PRIMARY selection's owner does not answer"));
            (*answer)(std::nullopt);
        });
}

void Clipboard::paste(const QString &text, const PasteKeystroke &keystroke, quint64 window, std::function<void(bool)> done)
{
    // A keystroke into another window system's clipboard would paste whatever the user
    // last copied there: nothing is pasted, and the text stays with the app.
    if (!keystrokesUseOurClipboard()) {
        _log.write(QStringLiteral("[quorvane] TextInsertion: not pasting: the paste keystroke goes to %1 windows, which read "
                                  "the %1 clipboard, and quorvane's clipboard is the %2 one")
                       .arg(_keyboard.windowSystem(), _pasteboard.windowSystem()));
        done(false);
        return;
    }
    _log.write(QStringLiteral("[quorvane] TextInsertion: pasting %1 characters").arg(perceivedLength(text)));
    platform::Pasteboard &pasteboard =
        keystroke.source == PasteKeystroke::Source::primarySelection ? _primarySelection : _pasteboard;
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
    whenOwnerAnswers(
        pasteboard,
        [this, &pasteboard, text, keystroke, window, answer] {
            startPaste(pasteboard, text, keystroke, window, std::move(*answer));
        },
        [this, answer] {
            // The user's content cannot be read to be put back: the text is not pasted
            // over it, and the caller offers it otherwise.
            _log.write(QStringLiteral("[quorvane] TextInsertion: the clipboard's owner does not answer, no paste"));
            (*answer)(false);
        });
}

void Clipboard::startPaste(platform::Pasteboard &pasteboard, const QString &text, const PasteKeystroke &keystroke,
                           quint64 window, std::function<void(bool)> done)
{
    endGuards(pasteboard);
    auto operation = std::make_shared<Operation>();
    operation->pasteboard = &pasteboard;
    operation->snapshot = snapshot(pasteboard);
    operation->promise = std::make_shared<TextPromise>(text, _clock, quietPeriod);
    operation->keystroke = keystroke;
    operation->pasted = std::move(done);

    platform::PasteboardItem item;
    item.setData(platform::PasteboardType::transient(), {});
    item.setData(platform::PasteboardType::autoGenerated(), {});
    item.setDataProvider(operation->promise, {platform::PasteboardType::string()});
    pasteboard.clearContents();
    pasteboard.writeItems({item});
    operation->changeCount = pasteboard.changeCount();
    _running.push_back(operation);

    const std::weak_ptr<Operation> weak = operation;
    operation->sight = pasteboard.watchSight(window, [this, weak] {
        if (const auto running = weak.lock()) {
            pressPaste(running);
        }
    });
    if (!operation->sight) {
        pressPaste(operation);
        return;
    }
    operation->timer = _clock.oneShot(sightLimit, [this, weak] {
        if (const auto running = weak.lock()) {
            pressPaste(running);
        }
    });
}

void Clipboard::pressPaste(const std::shared_ptr<Operation> &operation)
{
    if (!operation->pasted) {
        return; // the keystroke went already
    }
    operation->sight.reset();
    operation->timer.cancel();
    const Clock::Duration wait = _keyboard.postKeystroke(operation->keystroke.keyCode, operation->keystroke.flags)
        ? Clock::Duration(readDeadline)
        : Clock::Duration::zero();
    operation->promise->waitForRead(
        wait, [this, weak = std::weak_ptr<Operation>(operation), done = std::exchange(operation->pasted, nullptr)](bool read) {
            const auto running = weak.lock();
            if (!running) {
                return;
            }
            _log.write(read ? QStringLiteral("[quorvane] TextInsertion: dictation read")
                            : QStringLiteral("[quorvane] TextInsertion: dictation not read"));
            finish(running);
            if (running->pasteboard->changeCount() == running->changeCount) {
                putBack(*running);
            }
            done(read);
        });
}

} // namespace qv

#include "text_targets.h"

#include "apps/desktop/native/clipboard.h"
#include "apps/desktop/native/focused_element.h"
#include "apps/desktop/native/push_to_talk_hold.h"
#include "apps/desktop/native/text_input_client.h"
#include "apps/desktop/native/text_target_kind.h"
#include "platform/diagnostics/diagnostic_log.h"
#include "platform/pasteboard/paste_route.h"
#include "runtime/async/spawn.h"
#include "platform/workspace/workspace.h"

#include <QApplication>

namespace qv {

namespace {

bool isBlank(const QString &text)
{
    return text.trimmed().isEmpty();
}

std::optional<QString> nonBlank(std::optional<QString> text)
{
    return text && !isBlank(*text) ? text : std::nullopt;
}

// What the user has selected in a terminal, or an editor that gets no copy keystroke,
// once the window system has said it is their current selection: the text the field
// reports on the accessibility bus where it does, else the X selection's own, read once
// its owner answers.
void readCurrentXSelection(const FocusedElementReading &element, const std::weak_ptr<Clipboard> &clipboard,
                           std::function<void(std::optional<QString>)> done)
{
    if (auto onTheBus = nonBlank(element.found ? element.selectedText : std::nullopt)) {
        done(std::move(onTheBus));
        return;
    }
    const auto alive = clipboard.lock();
    if (!alive) {
        done(std::nullopt);
        return;
    }
    alive->readPrimarySelection([done = std::move(done)](std::optional<QString> text) { done(nonBlank(std::move(text))); });
}

} // namespace

OwnAppTextTarget::OwnAppTextTarget(QWidget *mainWindow, platform::DiagnosticLog &log)
    : _mainWindow(mainWindow)
    , _log(log)
{
}

std::unique_ptr<TextInputClient> OwnAppTextTarget::focusedField() const
{
    for (QWidget *window : {QApplication::activeWindow(), _mainWindow.data()}) {
        if (!window) {
            continue;
        }
        if (auto field = TextInputClient::forWidget(window->focusWidget())) {
            return field;
        }
    }
    return nullptr;
}

void OwnAppTextTarget::selectedText(std::function<void(std::optional<QString>)> done)
{
    const auto field = focusedField();
    if (!field) {
        done(std::nullopt);
        return;
    }
    const platform::TextRange range = field->selectedRange();
    if (range.length == 0) {
        done(std::nullopt);
        return;
    }
    done(field->substring(range));
}

void OwnAppTextTarget::textAround(std::function<void(std::optional<std::pair<QString, QString>>)> done)
{
    const auto field = focusedField();
    if (!field) {
        done(std::nullopt);
        return;
    }
    const platform::TextRange range = field->selectedRange();
    const qint64 start = std::max<qint64>(range.location - FocusedElement::contextSize, 0);
    const QString before = field->substring({start, range.location - start}).value_or(QString());
    const QString after = field->substring({range.location + range.length, FocusedElement::contextSize}).value_or(QString());
    done(std::pair{before, after});
}

void OwnAppTextTarget::insert(const QString &text, std::function<void(std::optional<QString>)> done)
{
    const auto field = focusedField();
    if (!field) {
        _log.write(QStringLiteral("[quorvane] TextInsertion: no quorvane text field focused"));
        done(QStringLiteral("no-text-field"));
        return;
    }
    field->insertText(text);
    _log.write(QStringLiteral("[quorvane] TextInsertion: inserted into quorvane"));
    done(std::nullopt);
}

OtherAppTextTarget::OtherAppTextTarget(platform::Workspace &workspace, FocusedElementReader &reader,
                                       std::shared_ptr<Clipboard> clipboard, PushToTalkHold *hold,
                                       std::shared_ptr<TextTargetKindMemory> kinds)
    : _workspace(workspace)
    , _reader(reader)
    , _clipboard(std::move(clipboard))
    , _hold(hold)
    , _kinds(std::move(kinds))
{
}

void OtherAppTextTarget::selectedText(std::function<void(std::optional<QString>)> done)
{
    // The window system's word on whether the front application's X selection is the
    // user's current one, which may come after it is first wanted.
    struct PrimaryCurrency {
        std::optional<bool> current;
        std::function<void(bool)> then;

        void know(bool value)
        {
            current = value;
            if (auto waiting = std::exchange(then, nullptr)) {
                waiting(value);
            }
        }
        void whenKnown(std::function<void(bool)> use)
        {
            if (current) {
                use(*current);
            } else {
                then = std::move(use);
            }
        }
    };
    // What the element says, and whether a copy may go out, arrive apart: the press is
    // judged by the keys as they go, however long the element takes to answer.
    struct Selection {
        std::function<void(std::optional<QString>)> done;
        std::weak_ptr<Clipboard> clipboard;
        PushToTalkHold *hold = nullptr;
        PushToTalkHold::Mark asked;
        // The window system names the focused window (X): see the copy below.
        bool windowNamed = false;
        std::shared_ptr<PrimaryCurrency> currency;
        bool copyNeeded = false;
        std::optional<bool> copyAllowed;
        bool answered = false;

        void answer(std::optional<QString> text)
        {
            if (!std::exchange(answered, true)) {
                done(std::move(text));
            }
        }
        void copyIfDecided()
        {
            if (answered || !copyNeeded || !copyAllowed) {
                return;
            }
            const auto alive = clipboard.lock();
            if (!*copyAllowed || !alive) {
                answer(std::nullopt);
                return;
            }
            answered = true;
            // The hold lives as long as the clipboard helper does (the host's).
            auto stillWanted = [hold = hold, asked = asked] { return !hold || hold->keysMayGo(asked); };
            // Some editors copy their current line when nothing is selected. On X an
            // application holds the selection a middle click pastes while its user has
            // text selected in it: a copy counts only while that selection is the user's
            // current one and is the text copied.
            const bool onX = windowNamed;
            alive->copySelection(
                onX && currency->current.value_or(true),
                [done = std::move(done), onX, currency = currency](Clipboard::Copy copy) {
                    std::optional<QString> copied = nonBlank(std::move(copy.text));
                    if (!copied || !onX) {
                        done(copied);
                        return;
                    }
                    currency->whenKnown([done, copied, primary = std::move(copy.primarySelection)](bool current) {
                        done(current && primary == copied ? copied : std::nullopt);
                    });
                },
                stillWanted);
        }
    };
    auto selection = std::make_shared<Selection>();
    selection->done = std::move(done);
    selection->clipboard = _clipboard;
    selection->hold = _hold;
    if (_hold) {
        selection->asked = _hold->mark();
    }
    // The window system's word on the focused window, taken as the element is asked for.
    auto window = _workspace.frontWindow();
    selection->windowNamed = window.has_value();
    // Applications (terminals above all) go on holding their X selection after what it
    // showed has been redrawn or scrolled away, and a VTE terminal goes on reporting it on
    // the accessibility bus: only a selection the application took since the user's last
    // key or click into its window is the user's. Asked now, before any key the user
    // presses next (our own copy keystroke included).
    auto currency = std::make_shared<PrimaryCurrency>();
    selection->currency = currency;
    if (window) {
        _workspace.primarySelectionIsCurrent(*window, [currency](bool current) { currency->know(current); });
    } else {
        currency->know(false);
    }
    _reader.read([selection, kinds = _kinds, currency, window = std::move(window)](const FocusedElementReading &element) {
        const TextTargetKind kind = textTargetKind(window, element);
        kinds->remember(window, kind);
        switch (kind) {
        case TextTargetKind::secure:
            // Nothing is copied out of a password field, not even by its own keystroke.
            selection->answer(std::nullopt);
            return;
        case TextTargetKind::ownKeys:
            // Its copy keystroke is a command of its own, and its paste does not replace
            // what is selected there: its selection is left as it is.
            selection->answer(std::nullopt);
            return;
        case TextTargetKind::terminal:
        case TextTargetKind::caretMovingCopy:
        case TextTargetKind::ordinary:
            break;
        }
        // A field with text on the accessibility bus says what is selected in it. A copy
        // keystroke there would add nothing and may change where the user's text goes:
        // with only a caret, some editors copy the current line and move the caret.
        if (kind != TextTargetKind::terminal && element.found) {
            if (element.selectedText && !isBlank(*element.selectedText)) {
                selection->answer(element.selectedText);
                return;
            }
            if (element.selectedRange && element.selectedRange->location >= 0) {
                selection->answer(std::nullopt);
                return;
            }
        }
        if (kind == TextTargetKind::terminal || kind == TextTargetKind::caretMovingCopy) {
            // Control-C interrupts the program running in a terminal, and moves the caret
            // of an editor whose copy does so: the selection is the one the window system
            // says is the user's current one.
            currency->whenKnown([selection, element](bool current) {
                if (!current) {
                    selection->answer(std::nullopt);
                    return;
                }
                readCurrentXSelection(element, selection->clipboard,
                                      [selection](std::optional<QString> text) { selection->answer(std::move(text)); });
            });
            return;
        }
        selection->copyNeeded = true;
        selection->copyIfDecided();
    });
    if (selection->answered) {
        return;
    }
    if (_hold) {
        _hold->afterTapThreshold([selection](bool allowed) {
            selection->copyAllowed = allowed;
            selection->copyIfDecided();
        });
    } else {
        selection->copyAllowed = true;
        selection->copyIfDecided();
    }
}

void OtherAppTextTarget::textAround(std::function<void(std::optional<std::pair<QString, QString>>)> done)
{
    _reader.read([done = std::move(done)](const FocusedElementReading &element) { done(element.textAround); });
}

void OtherAppTextTarget::insert(const QString &text, std::function<void(std::optional<QString>)> done)
{
    if (_clipboard.expired()) {
        done(QStringLiteral("not-read"));
        return;
    }
    // A terminal, or an application with keys of its own, takes text only with its own
    // paste keystroke. The window system mostly tells one by its class; the accessibility
    // interface is asked only where it does not and the window is not the one whose
    // selection was read (as it is for a dictation).
    auto paste = [clipboard = _clipboard, text, done = std::move(done)](const std::optional<platform::FrontWindow> &window,
                                                                        TextTargetKind kind) mutable {
        const auto alive = clipboard.lock();
        if (!alive) {
            done(QStringLiteral("not-read"));
            return;
        }
        alive->paste(text, pasteKeystrokeFor(kind, window), window ? window->id : 0, [done = std::move(done)](bool read) {
            done(read ? std::nullopt : std::optional<QString>(QStringLiteral("not-read")));
        });
    };
    auto window = _workspace.frontWindow();
    if (const TextTargetKind byWindow = textTargetKind(window, {}); byWindow != TextTargetKind::ordinary) {
        paste(window, byWindow);
        return;
    }
    if (const auto known = _kinds->recall(window)) {
        paste(window, *known);
        return;
    }
    _reader.read([paste = std::move(paste), kinds = _kinds, window = std::move(window)](
                     const FocusedElementReading &element) mutable {
        const TextTargetKind kind = textTargetKind(window, element);
        kinds->remember(window, kind);
        paste(window, kind);
    });
}

namespace {

// Through the first route that can send its keystroke, asking the desktop once where a
// route's session is not open yet.
QCoro::Task<void> pasteThroughRoutes(std::vector<WaylandAppTextTarget::Route> routes, QString text,
                                     PasteKeystroke keystroke, std::function<void(std::optional<QString>)> done,
                                     platform::DiagnosticLog *log)
{
    for (const WaylandAppTextTarget::Route &route : routes) {
        if (!route.route->isReady()) {
            const bool ready = co_await route.route->prepare();
            if (!ready) {
                log->write(QStringLiteral("[quorvane] TextInsertion: the %1 route cannot send keys").arg(route.route->name()));
                continue;
            }
        }
        const auto clipboard = route.clipboard.lock();
        if (!clipboard) {
            break;
        }
        clipboard->paste(text, keystroke, 0, [done](bool read) {
            done(read ? std::nullopt : std::optional<QString>(QStringLiteral("not-read")));
        });
        co_return;
    }
    log->write(QStringLiteral("[quorvane] TextInsertion: a Wayland window has the focus and no paste route reaches it; "
                              "nothing pasted"));
    done(QStringLiteral("not-read"));
}

} // namespace

WaylandAppTextTarget::WaylandAppTextTarget(FocusedElementReader &reader, std::vector<Route> routes,
                                           platform::DiagnosticLog &log)
    : _reader(reader), _routes(std::move(routes)), _log(log)
{
}

void WaylandAppTextTarget::selectedText(std::function<void(std::optional<QString>)> done)
{
    _reader.read([done = std::move(done)](const FocusedElementReading &element) {
        if (element.secure || !element.selectedText || isBlank(*element.selectedText)) {
            done(std::nullopt);
            return;
        }
        done(element.selectedText);
    });
}

void WaylandAppTextTarget::textAround(std::function<void(std::optional<std::pair<QString, QString>>)> done)
{
    _reader.read([done = std::move(done)](const FocusedElementReading &element) {
        done(element.secure ? std::nullopt : element.textAround);
    });
}

void WaylandAppTextTarget::insert(const QString &text, std::function<void(std::optional<QString>)> done)
{
    _reader.insert(text, [text, routes = _routes, log = &_log, done = std::move(done)](
                             AccessibleInsertion insertion, const FocusedElementReading &element) mutable {
        switch (insertion) {
        case AccessibleInsertion::inserted:
            log->write(QStringLiteral("[quorvane] TextInsertion: inserted at the caret through the accessibility interface"));
            done(std::nullopt);
            return;
        case AccessibleInsertion::secure:
            log->write(QStringLiteral("[quorvane] TextInsertion: a password field has the focus; nothing inserted"));
            done(QStringLiteral("not-read"));
            return;
        case AccessibleInsertion::refused:
            break;
        }
        const TextTargetKind kind = textTargetKind(std::nullopt, element);
        spawn(pasteThroughRoutes(std::move(routes), text, pasteKeystrokeFor(kind, std::nullopt), std::move(done), log), {},
              QStringLiteral("TextInsertion"));
    });
}

} // namespace qv

#include "text_targets.h"

#include "apps/desktop/native/clipboard.h"
#include "apps/desktop/native/focused_element.h"
#include "apps/desktop/native/push_to_talk_hold.h"
#include "apps/desktop/native/text_input_client.h"
#include "apps/desktop/native/text_target_kind.h"
#include "platform/diagnostics/diagnostic_log.h"
#include "platform/workspace/workspace.h"

#include <QApplication>

namespace qv {

namespace {

bool isBlank(const QString &text)
{
    return text.trimmed().isEmpty();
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

std::optional<std::pair<QString, QString>> OwnAppTextTarget::textAround()
{
    const auto field = focusedField();
    if (!field) {
        return std::nullopt;
    }
    const platform::TextRange range = field->selectedRange();
    const qint64 start = std::max<qint64>(range.location - FocusedElement::contextSize, 0);
    const QString before = field->substring({start, range.location - start}).value_or(QString());
    const QString after = field->substring({range.location + range.length, FocusedElement::contextSize}).value_or(QString());
    return std::pair{before, after};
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

OtherAppTextTarget::OtherAppTextTarget(const platform::Workspace &workspace, platform::Accessibility &accessibility,
                                       std::shared_ptr<Clipboard> clipboard, PushToTalkHold *hold)
    : _workspace(workspace)
    , _accessibility(accessibility)
    , _clipboard(std::move(clipboard))
    , _hold(hold)
{
}

void OtherAppTextTarget::selectedText(std::function<void(std::optional<QString>)> done)
{
    const auto window = _workspace.frontWindow();
    const auto element = FocusedElement::current(_workspace, _accessibility);
    if (element) {
        if (const auto text = element->selectedText(); text && !isBlank(*text)) {
            done(text);
            return;
        }
        // The field says there is only a caret. Copying then would get whatever the
        // application copies without a selection (code editors copy the whole line),
        // and that is no selection of the user's.
        if (const auto range = element->selectedRange(); range && range->location >= 0 && range->length == 0) {
            done(std::nullopt);
            return;
        }
    }
    switch (textTargetKind(window, element ? &*element : nullptr)) {
    case TextTargetKind::secure:
        // Nothing is copied out of a password field, not even by its own keystroke.
        done(std::nullopt);
        return;
    case TextTargetKind::terminal: {
        // Control-C there interrupts the program running in it. What is selected in a
        // terminal is the X selection it holds; one another application holds is not
        // the terminal's.
        std::optional<QString> selected;
        if (const auto clipboard = _clipboard.lock(); clipboard && window && window->holdsPrimarySelection) {
            selected = clipboard->primarySelectionText();
        }
        done(selected && !isBlank(*selected) ? selected : std::nullopt);
        return;
    }
    case TextTargetKind::ordinary:
        break;
    }
    auto copy = [clipboard = _clipboard, done = std::move(done)](bool allowed) mutable {
        const auto alive = clipboard.lock();
        if (!allowed || !alive) {
            done(std::nullopt);
            return;
        }
        alive->copySelection([done = std::move(done)](std::optional<QString> copied) {
            if (copied && isBlank(*copied)) {
                copied.reset();
            }
            done(copied);
        });
    };
    if (_hold) {
        _hold->afterTapThreshold(std::move(copy));
    } else {
        copy(true);
    }
}

std::optional<std::pair<QString, QString>> OtherAppTextTarget::textAround()
{
    const auto element = FocusedElement::current(_workspace, _accessibility);
    if (!element) {
        return std::nullopt;
    }
    return element->textAround();
}

void OtherAppTextTarget::insert(const QString &text, std::function<void(std::optional<QString>)> done)
{
    const auto clipboard = _clipboard.lock();
    if (!clipboard) {
        done(QStringLiteral("not-read"));
        return;
    }
    // A terminal takes text only with its own paste keystroke. The window system mostly
    // tells one by its class; the accessibility interface is asked only where it does not.
    const auto window = _workspace.frontWindow();
    TextTargetKind kind = textTargetKind(window, nullptr);
    if (kind != TextTargetKind::terminal) {
        const auto element = FocusedElement::current(_workspace, _accessibility);
        kind = textTargetKind(window, element ? &*element : nullptr);
    }
    clipboard->paste(text, pasteKeystrokeFor(kind, window), [done = std::move(done)](bool read) {
        done(read ? std::nullopt : std::optional<QString>(QStringLiteral("not-read")));
    });
}

} // namespace qv

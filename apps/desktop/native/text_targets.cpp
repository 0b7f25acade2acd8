#include "text_targets.h"

#include "apps/desktop/native/clipboard.h"
#include "apps/desktop/native/focused_element.h"
#include "apps/desktop/native/push_to_talk_hold.h"
#include "apps/desktop/native/text_input_client.h"
#include "platform/diagnostics/diagnostic_log.h"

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

OtherAppTextTarget::OtherAppTextTarget(FocusedElementReader &reader, std::shared_ptr<Clipboard> clipboard,
                                       PushToTalkHold *hold)
    : _reader(reader)
    , _clipboard(std::move(clipboard))
    , _hold(hold)
{
}

void OtherAppTextTarget::selectedText(std::function<void(std::optional<QString>)> done)
{
    // What the element says, and whether a copy may go out, arrive apart: the press is
    // judged by the keys as they go, however long the element takes to answer.
    struct Selection {
        std::function<void(std::optional<QString>)> done;
        std::weak_ptr<Clipboard> clipboard;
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
            alive->copySelection([done = std::move(done)](std::optional<QString> copied) {
                if (copied && isBlank(*copied)) {
                    copied.reset();
                }
                done(copied);
            });
        }
    };
    auto selection = std::make_shared<Selection>();
    selection->done = std::move(done);
    selection->clipboard = _clipboard;
    _reader.read([selection](const FocusedElementReading &element) {
        if (element.found) {
            if (element.selectedText && !isBlank(*element.selectedText)) {
                selection->answer(element.selectedText);
                return;
            }
            // The field says there is only a caret. Copying then would get whatever the
            // application copies without a selection (code editors copy the whole line),
            // and that is no selection of the user's.
            const auto &range = element.selectedRange;
            if (range && range->location >= 0 && range->length == 0) {
                selection->answer(std::nullopt);
                return;
            }
            // Control-C in a terminal interrupts the program running there.
            if (element.terminal) {
                selection->answer(std::nullopt);
                return;
            }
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
    const auto clipboard = _clipboard.lock();
    if (!clipboard) {
        done(QStringLiteral("not-read"));
        return;
    }
    clipboard->paste(text, [done = std::move(done)](bool read) {
        done(read ? std::nullopt : std::optional<QString>(QStringLiteral("not-read")));
    });
}

} // namespace qv

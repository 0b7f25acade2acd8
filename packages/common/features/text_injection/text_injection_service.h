#pragma once

#include "packages/common/services_api/transcript_correction_request.h"
#include "packages/common/utils/completer.h"
#include "runtime/channels/method_channel.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace qv {

class ErrorReporter;

inline constexpr const char *kTextInsertionChannel = "quorvane/text_insertion";

// The app's end of the text-insertion channel. Reading the selection and inserting go
// one at a time, in the order asked, so that a synthetic copy and a paste on the
// native side never overlap; reading the text around the caret does not wait.
class TextInjectionService {
public:
    TextInjectionService(BinaryMessenger &messenger, std::weak_ptr<ErrorReporter> errors);
    TextInjectionService(const TextInjectionService &) = delete;
    TextInjectionService &operator=(const TextInjectionService &) = delete;

    // The selected text of the focused field; none when nothing is selected or it cannot
    // be read (a failure is reported, never thrown).
    QCoro::Task<std::optional<QString>> selectedText();
    // The words around the caret (20 on each side); none when they cannot be read.
    QCoro::Task<std::optional<TranscriptContext>> textAround();
    // Inserts `text` into the focused field; the channel's failure reaches the caller.
    QCoro::Task<void> inject(QString text);

private:
    // Resolves when every call queued before the one taking this turn has finished.
    Completer<void> takeTurn(Completer<void> mine);

    std::shared_ptr<MethodChannel> _channel;
    std::weak_ptr<ErrorReporter> _errors;
    Completer<void> _tail;
};

} // namespace qv

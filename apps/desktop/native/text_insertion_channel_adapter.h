#pragma once

#include "apps/desktop/native/clipboard.h"
#include "apps/desktop/native/focused_element.h"
#include "runtime/channels/method_channel.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace qv {

class PushToTalkHold;
class TextTarget;

namespace platform {
class Accessibility;
class DiagnosticLog;
class Keyboard;
class Pasteboard;
class Workspace;
} // namespace platform

// What text insertion works with.
struct TextInsertionFacilities {
    platform::Workspace &workspace;
    platform::Accessibility &accessibility;
    platform::Pasteboard &pasteboard;
    platform::Pasteboard &primarySelection;
    platform::Keyboard &keyboard;
    Clock &clock;
    platform::DiagnosticLog &log;
    // Where the push-to-talk key stands: a copy waits until a press is no tap. None:
    // copies go out at once.
    PushToTalkHold *hold = nullptr;
};

// "quorvane/text_insertion" on the main instance: the selected text and the text around
// the caret of the focused field, and inserting dictated text there. The field is a
// text input of this application when it is frontmost, else the focused element of
// the frontmost other application; it is looked up anew for every call.
class TextInsertionChannelAdapter {
public:
    TextInsertionChannelAdapter(BinaryMessenger &messenger, TextInsertionFacilities facilities, QWidget *mainWindow);
    ~TextInsertionChannelAdapter();
    TextInsertionChannelAdapter(const TextInsertionChannelAdapter &) = delete;
    TextInsertionChannelAdapter &operator=(const TextInsertionChannelAdapter &) = delete;

    std::unique_ptr<TextTarget> frontmostTarget();

private:
    QCoro::Task<QCborValue> answer(MethodCall call);

    TextInsertionFacilities _facilities;
    QPointer<QWidget> _mainWindow;
    std::shared_ptr<Clipboard> _clipboard;
    FocusedElementReader _reader;
    std::shared_ptr<TextTargetKindMemory> _kinds;
    MethodChannel _channel;
};

} // namespace qv

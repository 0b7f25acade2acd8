#pragma once

#include "apps/desktop/native/clipboard.h"
#include "apps/desktop/native/focused_element.h"
#include "runtime/channels/method_channel.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

namespace qv {

class PasteRouteKeyboard;
class PushToTalkHold;
class TextTarget;

namespace platform {
class Accessibility;
class DiagnosticLog;
class Keyboard;
class Pasteboard;
class PasteRoute;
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
    // Where the paste keystroke into a native Wayland window can go, in order.
    std::vector<platform::PasteRoute *> pasteRoutes = {};
    // Whether a window that is not an X one can have the focus.
    bool waylandSession = false;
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
    // One per paste route: the clipboard its keystroke reads, and the keystroke.
    std::vector<std::shared_ptr<PasteRouteKeyboard>> _routeKeyboards;
    std::vector<std::shared_ptr<Clipboard>> _routeClipboards;
    FocusedElementReader _reader;
    std::shared_ptr<TextTargetKindMemory> _kinds;
    MethodChannel _channel;
};

} // namespace qv

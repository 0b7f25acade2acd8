#pragma once

#include <QString>

#include <chrono>

namespace qv::platform {

// The X11 CLIPBOARD lives in the application that owns it: what this application holds
// there when it ends (the user's own content, put back after a paste or a copy) would end
// with it. Before the end it is handed on: to the session's clipboard manager where one
// runs (Qt makes the freedesktop save request as the application object goes, so nothing
// is done here), otherwise to a small keeper program of ours that holds the content until
// another application takes the clipboard. A crash hands nothing on.
class X11ClipboardHandOver {
public:
    enum class Outcome {
        notOwner,   // not on X11, or the clipboard is another application's
        manager,    // a clipboard manager runs and takes it at the end
        keeper,     // the keeper holds it now
        failed,     // the keeper did not take it (missing, too much data, no answer)
    };

    // At most this much content goes to the keeper.
    static constexpr qint64 sizeLimit = 64 * 1024 * 1024;

    // Waits up to `limit` for the keeper to own the clipboard.
    static Outcome handOver(const QString &keeperPath,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
};

} // namespace qv::platform

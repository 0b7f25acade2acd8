#pragma once

#include "platform/pasteboard/pasteboard.h"

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QSocketNotifier;

struct wl_display;

namespace qv::platform {

// The clipboard of the Wayland seat, read and written without the keyboard focus through
// the wlr data-control protocol (sway and other wlroots compositors, KWin 5.27; not
// mutter), on a Wayland connection of its own. It is the clipboard a paste keystroke
// into a native Wayland window reads. One item: several written items merge their types
// (the first item's data wins). Plain text is offered under the names Wayland and X
// clients ask for. Promised types are asked of their provider when a reader asks.
class DataControlPasteboard final : public QObject, public Pasteboard {
    Q_OBJECT
public:
    // Connects to `display`, a socket's name in $XDG_RUNTIME_DIR or its absolute path
    // ($WAYLAND_DISPLAY when empty).
    explicit DataControlPasteboard(const QString &display = {}, QObject *parent = nullptr);
    ~DataControlPasteboard() override;

    // Whether the compositor offers data control (false elsewhere: every write refused).
    bool isAvailable() const { return _state != nullptr; }

    qint64 changeCount() const override { return _changeCount; }
    std::vector<QStringList> itemTypes() const override;
    std::optional<QByteArray> data(std::size_t item, const QString &type) override;
    std::optional<QString> string() override;
    void clearContents() override;
    bool writeItems(const std::vector<PasteboardItem> &items) override;
    QString windowSystem() const override { return QStringLiteral("wayland"); }

    struct State;

private:
    void dispatch();
    void flush();

    std::unique_ptr<State> _state;
    QSocketNotifier *_notifier = nullptr;
    qint64 _changeCount = 0;
};

} // namespace qv::platform

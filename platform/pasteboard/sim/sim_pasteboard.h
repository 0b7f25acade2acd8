#pragma once

#include "platform/pasteboard/pasteboard.h"

namespace qv::platform {

// A scripted clipboard with several items and types. Other applications copy to it
// and paste from it through the methods below; every clear and write moves the count.
class SimPasteboard final : public Pasteboard {
public:
    bool refuseWrites = false;
    // Whether the other applications' sight of new content is told by `seen` (as on
    // X11), rather than being there at once.
    bool tellsSight = false;
    // The window system it plays the clipboard of; empty: read by any keystroke.
    QString windowSystemName;
    // The windows asked about, in order.
    std::vector<quint64> sightWindows;

    // Another application (or the user) copies: the contents are replaced.
    void copy(const std::vector<PasteboardItem> &items);
    void copyString(const QString &text);
    // Another application pastes plain text: what it gets, promises asked.
    std::optional<QString> pasteString() { return string(); }

    // The application of the window asked about has taken in the new content: the
    // watches waiting hear of it.
    void seen();

    // What the clipboard holds now, promises unread.
    const std::vector<PasteboardItem> &contents() const { return _items; }

    qint64 changeCount() const override { return _changeCount; }
    std::vector<QStringList> itemTypes() const override;
    std::optional<QByteArray> data(std::size_t item, const QString &type) override;
    std::optional<QString> string() override;
    void clearContents() override;
    bool writeItems(const std::vector<PasteboardItem> &items) override;
    QString windowSystem() const override { return windowSystemName; }
    std::shared_ptr<void> watchSight(quint64 window, std::function<void()> seen) override;

private:
    std::vector<std::weak_ptr<std::function<void()>>> _sightWatches;
    std::vector<PasteboardItem> _items;
    qint64 _changeCount = 0;
};

} // namespace qv::platform

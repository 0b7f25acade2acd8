#pragma once

#include "platform/pasteboard/pasteboard.h"

namespace qv::platform {

// A scripted clipboard with several items and types. Other applications copy to it
// and paste from it through the methods below; every clear and write moves the count.
class SimPasteboard final : public Pasteboard {
public:
    bool refuseWrites = false;

    // Another application (or the user) copies: the contents are replaced.
    void copy(const std::vector<PasteboardItem> &items);
    void copyString(const QString &text);
    // Another application pastes plain text: what it gets, promises asked.
    std::optional<QString> pasteString() { return string(); }

    // What the clipboard holds now, promises unread.
    const std::vector<PasteboardItem> &contents() const { return _items; }

    qint64 changeCount() const override { return _changeCount; }
    std::vector<QStringList> itemTypes() const override;
    std::optional<QByteArray> data(std::size_t item, const QString &type) override;
    std::optional<QString> string() override;
    void clearContents() override;
    bool writeItems(const std::vector<PasteboardItem> &items) override;

private:
    std::vector<PasteboardItem> _items;
    qint64 _changeCount = 0;
};

} // namespace qv::platform

#include "sim_pasteboard.h"

namespace qv::platform {

void SimPasteboard::copy(const std::vector<PasteboardItem> &items)
{
    clearContents();
    _items = items;
    ++_changeCount;
}

void SimPasteboard::copyString(const QString &text)
{
    PasteboardItem item;
    item.setData(PasteboardType::string(), text.toUtf8());
    copy({item});
}

std::vector<QStringList> SimPasteboard::itemTypes() const
{
    std::vector<QStringList> types;
    for (const PasteboardItem &item : _items) {
        types.push_back(item.types());
    }
    return types;
}

std::optional<QByteArray> SimPasteboard::data(std::size_t item, const QString &type)
{
    if (item >= _items.size()) {
        return std::nullopt;
    }
    // A provider may change the pasteboard while it answers: read from a copy.
    const PasteboardItem reading = _items[item];
    return reading.read(type);
}

std::optional<QString> SimPasteboard::string()
{
    for (std::size_t i = 0; i < _items.size(); ++i) {
        if (!_items[i].types().contains(PasteboardType::string())) {
            continue;
        }
        if (const auto bytes = data(i, PasteboardType::string())) {
            return QString::fromUtf8(*bytes);
        }
    }
    return std::nullopt;
}

void SimPasteboard::clearContents()
{
    _items.clear();
    ++_changeCount;
}

bool SimPasteboard::writeItems(const std::vector<PasteboardItem> &items)
{
    if (refuseWrites) {
        return false;
    }
    _items.insert(_items.end(), items.begin(), items.end());
    ++_changeCount;
    return true;
}

std::shared_ptr<void> SimPasteboard::watchSight(quint64 window, std::function<void()> seen)
{
    sightWindows.push_back(window);
    if (!tellsSight) {
        return nullptr;
    }
    auto watch = std::make_shared<std::function<void()>>(std::move(seen));
    _sightWatches.push_back(watch);
    return watch;
}

void SimPasteboard::seen()
{
    for (const auto &weak : std::exchange(_sightWatches, {})) {
        if (const auto watch = weak.lock(); watch && *watch) {
            std::exchange(*watch, nullptr)();
        }
    }
}

} // namespace qv::platform

#include "pasteboard.h"

#include <algorithm>

namespace qv::platform {

void PasteboardItem::setData(const QString &type, QByteArray data)
{
    std::erase_if(_entries, [&type](const Entry &entry) { return entry.type == type; });
    _entries.push_back({type, std::move(data)});
}

void PasteboardItem::setDataProvider(std::shared_ptr<PasteboardDataProvider> provider, const QStringList &types)
{
    _provider = std::move(provider);
    for (const QString &type : types) {
        std::erase_if(_entries, [&type](const Entry &entry) { return entry.type == type; });
        _entries.push_back({type, std::nullopt});
    }
}

QStringList PasteboardItem::types() const
{
    QStringList types;
    for (const Entry &entry : _entries) {
        types.append(entry.type);
    }
    return types;
}

bool PasteboardItem::isPromised(const QString &type) const
{
    return std::any_of(_entries.begin(), _entries.end(),
                       [&type](const Entry &entry) { return entry.type == type && !entry.data; });
}

std::optional<QByteArray> PasteboardItem::read(const QString &type) const
{
    for (const Entry &entry : _entries) {
        if (entry.type != type) {
            continue;
        }
        if (entry.data) {
            return entry.data;
        }
        return _provider ? _provider->provideData(type) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace qv::platform

#include "qt_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#ifdef QUORVANE_HAVE_X11_CLIPBOARD
#include "platform/pasteboard/real/x11_selection_sight.h"
#endif

namespace qv::platform {

#ifndef QUORVANE_HAVE_X11_CLIPBOARD
class X11SelectionSight {};
#endif

namespace {

// Clipboard contents whose promised types are asked of their provider at read time.
class PromisingMimeData final : public QMimeData {
public:
    explicit PromisingMimeData(PasteboardItem item) : _item(std::move(item))
    {
        for (const QString &type : _item.types()) {
            if (!_item.isPromised(type)) {
                setData(type, _item.read(type).value_or(QByteArray()));
            }
        }
    }

    QStringList formats() const override { return _item.types(); }
    bool hasFormat(const QString &type) const override { return _item.types().contains(type); }

protected:
    QVariant retrieveData(const QString &type, QMetaType metaType) const override
    {
        if (!_item.isPromised(type)) {
            return QMimeData::retrieveData(type, metaType);
        }
        const std::optional<QByteArray> bytes = _item.read(type);
        if (!bytes) {
            return {};
        }
        if (metaType.id() == QMetaType::QString) {
            return QString::fromUtf8(*bytes);
        }
        return *bytes;
    }

private:
    PasteboardItem _item;
};

} // namespace

QtPasteboard::QtPasteboard(QClipboard::Mode mode, QObject *parent)
    : QObject(parent)
    , _mode(mode)
{
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == _mode && !_writing) {
            ++_changeCount;
        }
    });
#ifdef QUORVANE_HAVE_X11_CLIPBOARD
    _sight = X11SelectionSight::open(mode);
#endif
}

QtPasteboard::~QtPasteboard() = default;

QString QtPasteboard::windowSystem() const
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1StringView("xcb") ? QStringLiteral("x11") : platform;
}

std::shared_ptr<void> QtPasteboard::watchSight(quint64 window, std::function<void()> seen)
{
#ifdef QUORVANE_HAVE_X11_CLIPBOARD
    if (_sight) {
        return _sight->watch(window, std::move(seen));
    }
#endif
    Q_UNUSED(window);
    Q_UNUSED(seen);
    return nullptr;
}

std::vector<QStringList> QtPasteboard::itemTypes() const
{
    const QMimeData *contents = QGuiApplication::clipboard()->mimeData(_mode);
    if (!contents || contents->formats().isEmpty()) {
        return {};
    }
    return {contents->formats()};
}

std::optional<QByteArray> QtPasteboard::data(std::size_t item, const QString &type)
{
    const QMimeData *contents = QGuiApplication::clipboard()->mimeData(_mode);
    if (item != 0 || !contents || !contents->hasFormat(type)) {
        return std::nullopt;
    }
    const QByteArray bytes = contents->data(type);
    // Types Qt offers only as converted objects (an image) come without bytes.
    if (bytes.isNull()) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<QString> QtPasteboard::string()
{
    const QMimeData *contents = QGuiApplication::clipboard()->mimeData(_mode);
    if (!contents || !contents->hasText()) {
        return std::nullopt;
    }
    return contents->text();
}

void QtPasteboard::clearContents()
{
    _writing = true;
    QGuiApplication::clipboard()->clear(_mode);
    _writing = false;
    ++_changeCount;
}

bool QtPasteboard::writeItems(const std::vector<PasteboardItem> &items)
{
    if (items.empty()) {
        return true;
    }
    PasteboardItem merged = items.front();
    for (std::size_t i = 1; i < items.size(); ++i) {
        for (const QString &type : items[i].types()) {
            if (!merged.types().contains(type) && !items[i].isPromised(type)) {
                merged.setData(type, items[i].read(type).value_or(QByteArray()));
            }
        }
    }
    _writing = true;
    QGuiApplication::clipboard()->setMimeData(new PromisingMimeData(std::move(merged)), _mode);
    _writing = false;
    ++_changeCount;
    return true;
}

} // namespace qv::platform

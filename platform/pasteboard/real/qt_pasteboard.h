#pragma once

#include "platform/pasteboard/pasteboard.h"

#include <QClipboard>
#include <QObject>

#include <memory>

namespace qv::platform {

class X11SelectionSight;

// The window system's clipboard through Qt (or, given QClipboard::Selection, X11's
// PRIMARY selection: what is selected, pasted with a middle click or Shift-Insert). It holds one item: writing several items
// merges their types into one (the first item's data wins). Promised types are handed
// out only when a reader asks (X11 asks the owner at paste time; so does Qt within this
// application). The change count follows Qt's change notifications for other
// applications' writes and counts this application's own clears and writes itself.
class QtPasteboard final : public QObject, public Pasteboard {
    Q_OBJECT
public:
    explicit QtPasteboard(QClipboard::Mode mode = QClipboard::Clipboard, QObject *parent = nullptr);
    ~QtPasteboard() override;

    qint64 changeCount() const override { return _changeCount; }
    std::vector<QStringList> itemTypes() const override;
    std::optional<QByteArray> data(std::size_t item, const QString &type) override;
    std::optional<QString> string() override;
    void clearContents() override;
    bool writeItems(const std::vector<PasteboardItem> &items) override;
    // Qt's platform: "x11" on xcb, else Qt's name of it ("wayland").
    QString windowSystem() const override;
    // On X11 (see X11SelectionSight); nothing elsewhere.
    std::shared_ptr<void> watchSight(quint64 window, std::function<void()> seen) override;

private:
    QClipboard::Mode _mode;
    std::unique_ptr<X11SelectionSight> _sight;
    qint64 _changeCount = 0;
    bool _writing = false;
};

} // namespace qv::platform

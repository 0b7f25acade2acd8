// Holds the X11 clipboard content quorvane had when it ended, for the applications that
// paste it later, until another application takes the clipboard. Started by quorvane with
// the path of a private file holding the content (a CBOR map from type to bytes), which
// it reads and removes.

#include <QAbstractNativeEventFilter>
#include <QCborMap>
#include <QCborValue>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>

#include <xcb/xcb.h>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr qint64 kSizeLimit = 64 * 1024 * 1024 + 4096;

// Ends the keeper when another application takes the clipboard. The X server tells the
// owner so with a SelectionClear, whatever time the new owner gave. Qt's own notice is no
// substitute: Qt ignores a SelectionClear whose time equals the time it took the
// clipboard with (a new owner may give that very time, say one that learnt it from the
// keeper's own take-over), goes on counting itself the owner, and so never tells of any
// later change either. The keeper owns nothing but the clipboard.
class LossOfClipboard final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type == "xcb_generic_event_t" &&
            (static_cast<const xcb_generic_event_t *>(message)->response_type & 0x7f) == XCB_SELECTION_CLEAR) {
            QCoreApplication::quit();
        }
        return false;
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Not ended with the terminal or process group of the program that started it.
    ::setsid();
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CONTENT-FILE\n", argv[0]);
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kSizeLimit) {
        file.remove();
        return 1;
    }
    const QByteArray bytes = file.readAll();
    file.remove();
    const QCborMap formats = QCborValue::fromCbor(bytes).toMap();
    if (formats.isEmpty()) {
        return 1;
    }

    QGuiApplication app(argc, argv);
    auto *contents = new QMimeData;
    for (auto it = formats.constBegin(); it != formats.constEnd(); ++it) {
        contents->setData(it.key().toString(), it.value().toByteArray());
    }
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(contents, QClipboard::Clipboard);
    if (!clipboard->ownsClipboard()) {
        return 1;
    }
    LossOfClipboard loss;
    app.installNativeEventFilter(&loss);
    return QGuiApplication::exec();
}

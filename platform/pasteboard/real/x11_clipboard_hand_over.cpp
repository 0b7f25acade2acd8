#include "x11_clipboard_hand_over.h"

#include <QCborMap>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThread>

#include <X11/Xlib.h>

namespace qv::platform {

namespace {

bool clipboardManagerRuns()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 ? x11->display() : nullptr;
    if (!display) {
        return false;
    }
    const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
    return XGetSelectionOwner(display, manager) != None;
}

} // namespace

X11ClipboardHandOver::Outcome X11ClipboardHandOver::handOver(const QString &keeperPath, std::chrono::milliseconds limit)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return Outcome::notOwner;
    }
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard->ownsClipboard()) {
        return Outcome::notOwner;
    }
    if (clipboardManagerRuns()) {
        return Outcome::manager;
    }
    const QMimeData *contents = clipboard->mimeData(QClipboard::Clipboard);
    if (!contents) {
        return Outcome::notOwner;
    }
    QCborMap formats;
    qint64 size = 0;
    for (const QString &format : contents->formats()) {
        const QByteArray bytes = contents->data(format);
        size += bytes.size();
        if (size > sizeLimit) {
            return Outcome::failed;
        }
        formats.insert(format, bytes);
    }

    // A private file (0600) in the user's runtime folder; the keeper removes it once read.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) {
        folder = QDir::tempPath();
    }
    QTemporaryFile file(QDir(folder).filePath(QStringLiteral("quorvane-clipboard-XXXXXX")));
    file.setAutoRemove(false);
    if (!file.open() || file.write(formats.toCborValue().toCbor()) < 0 || !file.flush()) {
        file.remove();
        return Outcome::failed;
    }
    file.close();
    if (!QProcess::startDetached(keeperPath, {file.fileName()})) {
        file.remove();
        return Outcome::failed;
    }
    // The keeper taking the clipboard reaches this application as the loss of it.
    const QDeadlineTimer deadline(limit);
    while (clipboard->ownsClipboard() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    if (clipboard->ownsClipboard()) {
        QFile::remove(file.fileName());
        return Outcome::failed;
    }
    return Outcome::keeper;
}

} // namespace qv::platform

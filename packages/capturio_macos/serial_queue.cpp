#include "serial_queue.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>

#include <exception>

namespace qv::capturio_macos {

namespace {

std::function<void()> guarded(std::function<void()> work)
{
    return [work = std::move(work)] {
        try {
            work();
        } catch (const std::exception &e) {
            qWarning().noquote() << "[quorvane] Capture: a queued task failed:" << e.what();
        } catch (...) {
            qWarning().noquote() << "[quorvane] Capture: a queued task failed.";
        }
    };
}

} // namespace

SerialQueue::SerialQueue(const QString &label)
{
    _thread.setObjectName(label);
    _thread.start();
    _context = new QObject;
    _context->moveToThread(&_thread);
}

SerialQueue::~SerialQueue()
{
    sync([] {});
    // Freed by the thread as it finishes.
    _context->deleteLater();
    _thread.quit();
    _thread.wait();
}

void SerialQueue::async(std::function<void()> work)
{
    QMetaObject::invokeMethod(_context, guarded(std::move(work)), Qt::QueuedConnection);
}

void SerialQueue::sync(std::function<void()> work)
{
    Q_ASSERT(!isCurrent());
    QMetaObject::invokeMethod(_context, guarded(std::move(work)), Qt::BlockingQueuedConnection);
}

void onMainQueue(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), guarded(std::move(work)), Qt::QueuedConnection);
}

} // namespace qv::capturio_macos

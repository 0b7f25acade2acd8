#pragma once

#include <QString>
#include <QThread>

#include <functional>

namespace qv::capturio_macos {

// Work items run one after another, in the order queued, on a thread of their own.
// A failure of an item is logged; the queue goes on.
class SerialQueue {
public:
    explicit SerialQueue(const QString &label);
    // Runs what is already queued, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    void async(std::function<void()> work);
    // Waits until `work` has run after everything queued before it. Never from the
    // queue's own thread.
    void sync(std::function<void()> work);

    bool isCurrent() const { return QThread::currentThread() == &_thread; }

private:
    QThread _thread;
    QObject *_context = nullptr;
};

// Hands `work` to the main thread's event loop, behind what is already queued there.
void onMainQueue(std::function<void()> work);

} // namespace qv::capturio_macos

#pragma once

#include "runtime/channels/method_channel.h"

#include <QPointer>

namespace qv {

class UiInstance;

// Method calls between UI instances, addressed by window id. Calls reach the
// handler registered under the same channel name in the target instance.
class WindowMethodChannel {
public:
    using Handler = std::function<QCoro::Task<QCborValue>(MethodCall, int fromWindowId)>;

    WindowMethodChannel(QString name, UiInstance &own);
    WindowMethodChannel(const WindowMethodChannel &) = delete;
    WindowMethodChannel &operator=(const WindowMethodChannel &) = delete;

    // Throws MissingHandler when the window does not exist or has no handler for the channel,
    // and ChannelClosed when this object is destroyed first; every outcome arrives on a later turn.
    QCoro::Task<QCborValue> invokeMethod(int targetWindowId, QString method, QCborValue arguments = {});
    void setMethodCallHandler(Handler handler);

private:
    QPointer<UiInstance> _own;
    ChannelEndpoint _inbox;
};

} // namespace qv

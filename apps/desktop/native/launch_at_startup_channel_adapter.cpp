#include "launch_at_startup_channel_adapter.h"

#include "platform/login_item/login_item_service.h"

namespace qv {

namespace {

QCoro::Task<QCborValue> answerLoginItem(platform::LoginItemService &loginItem, MethodCall call, QString channel)
{
    // Without login items no method means anything, known or not.
    if (!loginItem.isSupported()) {
        throw PlatformException(QStringLiteral("unsupported"), QStringLiteral("Launch at startup requires macOS 13 or later."),
                                QCborValue(nullptr));
    }
    if (call.method == QLatin1String("isEnabled")) {
        co_return loginItem.status() == platform::LoginItemStatus::Enabled;
    }
    if (call.method == QLatin1String("setEnabled")) {
        if (!call.arguments.isBool()) {
            throw PlatformException(QStringLiteral("invalid-arguments"), QStringLiteral("Expected a boolean value."),
                                    QCborValue(nullptr));
        }
        try {
            if (call.arguments.toBool()) {
                loginItem.registerItem();
            } else {
                loginItem.unregisterItem();
            }
        } catch (const platform::LoginItemError &error) {
            throw PlatformException(QStringLiteral("launch-at-startup-failed"), QString::fromUtf8(error.what()),
                                    QCborValue(nullptr));
        }
        co_return QCborValue(nullptr);
    }
    throw MethodNotImplemented(channel, call.method);
}

} // namespace

LaunchAtStartupChannelAdapter::LaunchAtStartupChannelAdapter(BinaryMessenger &messenger, platform::LoginItemService &loginItem)
    : _channel(QStringLiteral("quorvane/launch_at_startup"), messenger)
{
    _channel.setMethodCallHandler([&loginItem, name = _channel.name()](MethodCall call) {
        return answerLoginItem(loginItem, std::move(call), name);
    });
}

} // namespace qv

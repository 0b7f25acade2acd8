#pragma once

#include "runtime/async/stream.h"
#include "runtime/channels/method_channel.h"

#include <QPointer>
#include <QRectF>
#include <QSize>

#include <qcoro/qcorotask.h>

namespace qv {

class UiInstance;

// The indicator instance's own window and the app's end of "quorvane/indicator_window":
// the window's set-up, showing it without activating the app, the rectangle that
// takes clicks, and the native host's hover reports.
class DictationIndicatorWindowService {
public:
    static constexpr QSize kInitialSize{440, 180};
    // While the pill is dragged the whole window takes the mouse.
    static constexpr QRectF kFullWindowArea{0, 0, 100000, 100000};

    DictationIndicatorWindowService(UiInstance &instance, StreamController<bool> hovered);
    DictationIndicatorWindowService(const DictationIndicatorWindowService &) = delete;
    DictationIndicatorWindowService &operator=(const DictationIndicatorWindowService &) = delete;

    // Frameless, transparent, always on top, without shadow, titled; the native host
    // moves and sizes it later.
    QCoro::Task<void> initialize();
    // Takes "hover" reports; other methods are ignored.
    void listen();
    Stream<bool> hovered() const { return _hovered.stream(); }
    // "showInactive": shown without taking the focus from the user's application.
    QCoro::Task<void> show();
    // "setClickableArea" [left, top, width, height]; the zero rectangle lets every click through.
    QCoro::Task<void> setClickableArea(QRectF area);

private:
    QCoro::Task<QCborValue> handle(MethodCall call);

    QPointer<UiInstance> _instance;
    MethodChannel _channel;
    StreamController<bool> _hovered;
};

} // namespace qv

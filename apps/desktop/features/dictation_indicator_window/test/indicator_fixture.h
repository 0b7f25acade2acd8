#pragma once

#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_repository.h"
#include "runtime/channels/method_channel.h"
#include "runtime/instance/runtime.h"
#include "runtime/instance/ui_instance.h"
#include "testkit/testkit.h"

#include <QCborArray>
#include <QWidget>

#include <memory>
#include <vector>

namespace qv::test {

// The native host's end of "quorvane/indicator_window" on the indicator instance: it
// records what the app asks and answers like the host.
class FakeIndicatorHost {
public:
    explicit FakeIndicatorHost(UiInstance &indicator)
        : channel(QStringLiteral("quorvane/indicator_window"), indicator.hostMessenger())
    {
        channel.setMethodCallHandler([this](MethodCall call) -> QCoro::Task<QCborValue> {
            calls.push_back(call);
            co_return QCborValue(nullptr);
        });
    }

    std::vector<QCborArray> clickableAreas() const
    {
        std::vector<QCborArray> areas;
        for (const MethodCall &call : calls) {
            if (call.method == QLatin1StringView("setClickableArea")) {
                areas.push_back(call.arguments.toArray());
            }
        }
        return areas;
    }
    int count(const char *method) const
    {
        int n = 0;
        for (const MethodCall &call : calls) {
            n += call.method == QLatin1StringView(method) ? 1 : 0;
        }
        return n;
    }
    // "hover" from the host to the app.
    QCoro::Task<QCborValue> hover(QCborValue inside) { return channel.invokeMethod(QStringLiteral("hover"), inside); }

    MethodChannel channel;
    std::vector<MethodCall> calls;
};

inline QCborArray areaOf(double left, double top, double width, double height)
{
    return QCborArray{left, top, width, height};
}

// A main instance and, once `startIndicator` ran, the indicator window's instance,
// each with its own reporter; the runtime starts no app in them.
struct TwoInstances {
    std::shared_ptr<RecordingReporter> mainErrors = std::make_shared<RecordingReporter>();
    std::shared_ptr<RecordingReporter> indicatorErrors = std::make_shared<RecordingReporter>();
    QWidget mainHost;
    Runtime runtime{nullptr};
    UiInstance &main = runtime.startMainInstance(&mainHost);
    DictationIndicatorRepository mainRepository{main, mainErrors};
    UiInstance *indicator = nullptr;
    std::unique_ptr<FakeIndicatorHost> host;

    UiInstance &startIndicator()
    {
        EXPECT_TRUE(runTask(mainRepository.show()));
        for (int id : runtime.windowIds()) {
            if (id != Runtime::kMainWindowId) {
                indicator = runtime.instance(id);
            }
        }
        host = std::make_unique<FakeIndicatorHost>(*indicator);
        return *indicator;
    }
};

} // namespace qv::test

#include "runtime/async/stream.h"
#include "runtime/instance/runtime.h"
#include "runtime/instance/window_channel.h"
#include "testkit/testkit.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

using namespace qv;
using qv::test::pumpUntil;
using qv::test::runTask;

TEST(WindowMethodChannel, FailsOnALaterTurnForAMissingWindowAndEndsWithTheCallingChannel)
{
    QWidget mainHost;
    Runtime runtime(nullptr);
    UiInstance &main = runtime.startMainInstance(&mainHost);
    const int otherId = runTask(runtime.createWindow(QStringLiteral("dictation-indicator")));
    UiInstance &other = *runtime.instance(otherId);
    const QString name = QStringLiteral("quorvane/dictation_indicator");

    auto toOther = std::make_unique<WindowMethodChannel>(name, main);
    auto missing = toOther->invokeMethod(99, QStringLiteral("snapshot"));
    EXPECT_FALSE(missing.isReady());
    EXPECT_THROW(runTask(std::move(missing)), MissingHandler);

    // The other window answers only when the test opens the gate.
    auto gate = StreamController<int>::broadcast();
    int answered = 0;
    WindowMethodChannel inOther(name, other);
    inOther.setMethodCallHandler([&](MethodCall, int) -> QCoro::Task<QCborValue> {
        const Stream<int> opened = gate.stream();
        co_await opened.first();
        ++answered;
        co_return 1;
    });
    auto pending = toOther->invokeMethod(otherId, QStringLiteral("snapshot"));
    ASSERT_TRUE(pumpUntil([&] { return gate.hasListener(); }));
    toOther.reset();
    EXPECT_THROW(runTask(std::move(pending)), ChannelClosed);
    gate.add(0);
    ASSERT_TRUE(pumpUntil([&] { return answered == 1; }));
    qv::test::pumpPending();
}

/*
 * Measures what a message between the app and its host costs: encoding alone, decoding alone, and
 * a whole method call with its answer. The three benchmarks share one map, so their times can be
 * set against each other. The round trip links two messengers in one process and runs on the Qt
 * event loop, which is why main creates the application object first.
 */
#include "runtime/channels/method_channel.h"
#include "testkit/testkit.h"

#include <QCborArray>
#include <QCborMap>
#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

// A typical snapshot-sized message: nine keys of mixed types.
QCborMap typicalMap()
{
    QCborMap map;
    map.insert(QStringLiteral("status"), QStringLiteral("recording"));
    map.insert(QStringLiteral("amplitudes"), QCborArray{0.1, 0.25, 0.5, 0.75, 0.3, 0.2, 0.1});
    map.insert(QStringLiteral("finalizingCount"), 0);
    map.insert(QStringLiteral("failedCount"), 1);
    map.insert(QStringLiteral("notification"), QStringLiteral("Select a text field to dictate into"));
    map.insert(QStringLiteral("locked"), false);
    map.insert(QStringLiteral("microphoneSilent"), false);
    map.insert(QStringLiteral("sampleRate"), 16000);
    map.insert(QStringLiteral("level"), 0.4375);
    return map;
}

void BM_EncodeTypicalMap(benchmark::State &state)
{
    // Built before the loop, so that the time measured is the encoding and not the making of the
    // map.
    const QCborValue value(typicalMap());
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv::encodeMessage(value));
    }
}
BENCHMARK(BM_EncodeTypicalMap);

void BM_DecodeTypicalMap(benchmark::State &state)
{
    const QByteArray bytes = qv::encodeMessage(QCborValue(typicalMap()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv::decodeMessage(bytes));
    }
}
BENCHMARK(BM_DecodeTypicalMap);

// Encode, later-turn delivery, decode, answer and the way back, on the event loop.
void BM_MethodChannelRoundTrip(benchmark::State &state)
{
    qv::BinaryMessenger app;
    qv::BinaryMessenger host;
    qv::BinaryMessenger::link(app, host);
    qv::MethodChannel hostSide(QStringLiteral("quorvane/bench"), host);
    // Sends the arguments back unchanged, so the answer is as large as the call.
    hostSide.setMethodCallHandler([](qv::MethodCall call) -> QCoro::Task<QCborValue> { co_return call.arguments; });
    qv::MethodChannel appSide(QStringLiteral("quorvane/bench"), app);
    const QCborValue arguments(typicalMap());
    for (auto _ : state) {
        // Waits for the answer before the next call, so one iteration is one full trip and calls
        // do not overlap.
        benchmark::DoNotOptimize(qv::test::runTask(appSide.invokeMethod(QStringLiteral("echo"), arguments)));
    }
}
BENCHMARK(BM_MethodChannelRoundTrip);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

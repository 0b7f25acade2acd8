#include "packages/common/features/realtime_transcription/realtime_transcription_session_config.h"

#include <benchmark/benchmark.h>

namespace {

using qv::RealtimeTranscriptionSessionConfig;

// The largest configuration: the key-term list is full.
RealtimeTranscriptionSessionConfig fullConfig()
{
    QStringList terms;
    for (int i = 0; i < 200; ++i) {
        terms.append(QStringLiteral("Fachbegriff Nummer %1").arg(i));
    }
    return RealtimeTranscriptionSessionConfig::fromPreferences(
        {.language = qv::LanguageEntity::de_CH, .terms = terms},
        qv::RealtimeAudioDevice{.id = QStringLiteral("BuiltInMicrophoneDevice"), .label = QStringLiteral("MacBook Pro Microphone")});
}

// The engine compares the session's configuration with the connection's for every frame;
// usually the connection holds a copy of the session's own.
void BM_CompareCopiedConfig(benchmark::State &state)
{
    const auto session = fullConfig();
    const auto connection = session.copyWith(16000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(session == connection);
    }
}
BENCHMARK(BM_CompareCopiedConfig);

// Worst case: two configurations built apart from equal settings.
void BM_CompareIndependentlyBuiltConfig(benchmark::State &state)
{
    const auto session = fullConfig();
    const auto connection = fullConfig();
    for (auto _ : state) {
        benchmark::DoNotOptimize(session == connection);
    }
}
BENCHMARK(BM_CompareIndependentlyBuiltConfig);

void BM_BuildFullConfig(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(fullConfig());
    }
}
BENCHMARK(BM_BuildFullConfig);

} // namespace

BENCHMARK_MAIN();

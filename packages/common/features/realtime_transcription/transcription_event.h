#pragma once

#include "packages/crash_reporting/stack_trace.h"

#include <QString>

#include <exception>
#include <variant>

namespace qv {

// One finished utterance: from the speech connection the raw final text, trimmed;
// from a dictation session the corrected text, ready to insert.
struct TranscriptionCommittedText {
    QString text;
};

// A failure of the dictation engine. Only errors the speech service reports are
// fatal: they end every queued session. The messages are the engine's own short
// phrases (below), or the service's message.
struct TranscriptionError {
    QString errorMessage;
    bool fatal = false;
    // The underlying failure, where there is one.
    std::exception_ptr cause;
    // Where the underlying failure was caught; empty without one.
    crash::StackTrace stackTrace;

    // The speech socket failed (with the failure), ended (without one) or refused data.
    static TranscriptionError connectionLost(std::exception_ptr cause = nullptr);
};

// Every event of the engine is one of the two.
using TranscriptionEvent = std::variant<TranscriptionCommittedText, TranscriptionError>;

// The engine's failure messages.
namespace transcription_errors {
inline constexpr const char *kConnectionLost = "Realtime connection lost";
inline constexpr const char *kServiceError = "Realtime transcription error";
inline constexpr const char *kConnectionFailed = "Realtime connection failed";
inline constexpr const char *kFinalizeTimedOut = "Realtime finalize timed out";
inline constexpr const char *kAudioBufferLimitExceeded = "Realtime audio buffer limit exceeded";
inline constexpr const char *kMicrophoneStreamFailed = "Microphone audio stream failed";
inline constexpr const char *kCorrectionFailed = "Transcript correction failed";
inline constexpr const char *kNoEditInstructions = "No edit instructions were transcribed";
} // namespace transcription_errors

} // namespace qv

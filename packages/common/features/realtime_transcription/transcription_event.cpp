#include "packages/common/features/realtime_transcription/transcription_event.h"

namespace qv {

TranscriptionError TranscriptionError::connectionLost(std::exception_ptr cause)
{
    TranscriptionError error;
    error.errorMessage = QString::fromLatin1(transcription_errors::kConnectionLost);
    error.cause = cause;
    if (cause) {
        error.stackTrace = crash::StackTrace::current(1);
    }
    return error;
}

} // namespace qv

#pragma once

#include "packages/common/features/realtime_transcription/realtime_transcription_session_config.h"
#include "packages/common/features/realtime_transcription/transcription_event.h"
#include "runtime/async/stream.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

namespace qv {

// The transport of the speech service: one connection at a time, configured for one
// session configuration, audio in, committed texts and failures out.
class RealtimeTranscriptionService {
public:
    virtual ~RealtimeTranscriptionService() = default;

    // Single listener; everything the connection reports, delivered on a later turn.
    virtual Stream<TranscriptionEvent> events() = 0;
    // Makes sure a connection configured with exactly `configuration` is open.
    virtual QCoro::Task<void> connect(RealtimeTranscriptionSessionConfig configuration) = 0;
    // Whether a connection configured with exactly `configuration` is open now, so that
    // audio sent now reaches the service under that configuration.
    virtual bool isConfiguredFor(const RealtimeTranscriptionSessionConfig &configuration) const = 0;
    // One binary frame of 16-bit PCM.
    virtual void sendAudioChunk(const QByteArray &bytes) = 0;
    // Asks the service to finish the current utterance.
    virtual void finalizeSegment() = 0;
    // The final text received since the last end marker, trimmed; empties it.
    virtual QString takePendingText() = 0;
    // Ends the connection, if any, and resets the state.
    virtual QCoro::Task<void> close() = 0;
    // close(), then ends the event stream.
    virtual QCoro::Task<void> dispose() = 0;
};

} // namespace qv

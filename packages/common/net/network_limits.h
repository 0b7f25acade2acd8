#pragma once

#include <QtGlobal>

#include <chrono>

// Every bound the client puts on what the network hands it, in one place: a server
// that never stops sending, or never finishes, must not take the app's memory or
// hold a request for ever.
namespace qv::net {

// Token, revocation and identity-pool answers: a few hundred bytes of JSON.
inline constexpr qint64 kMaxAuthReplyBytes = qint64(256) << 10;
// Signed REST and GraphQL answers, a page of history items among them.
inline constexpr qint64 kMaxApiReplyBytes = qint64(8) << 20;
// The whole of one request, from sending to the last byte of the answer (the
// inactivity time-out of each client is shorter).
inline constexpr std::chrono::seconds kRequestDeadline{90};

// The realtime speech socket: one result message, one frame of it, and the text
// received since the last end marker.
inline constexpr qint64 kMaxSpeechMessageBytes = qint64(1) << 20;
inline constexpr qint64 kMaxSpeechFrameBytes = qint64(1) << 20;
inline constexpr qsizetype kMaxPendingTranscriptChars = qsizetype(1) << 18;

// The GraphQL subscription socket: one message (a changed record) and one frame.
inline constexpr qint64 kMaxSubscriptionMessageBytes = qint64(8) << 20;
inline constexpr qint64 kMaxSubscriptionFrameBytes = qint64(8) << 20;

// The longest token lifetime an answer may announce.
inline constexpr std::chrono::seconds kMaxTokenLifetime{30 * 24 * 3600};

} // namespace qv::net

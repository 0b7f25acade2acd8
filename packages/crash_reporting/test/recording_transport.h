#pragma once

#include "packages/crash_reporting/envelope_transport.h"
#include "runtime/core/json.h"
#include "runtime/core/later_turn.h"

#include <QList>

#include <deque>
#include <vector>

namespace qv::crash::test {

// Keeps what it was asked to send and answers from a script (Sent when it runs out).
class RecordingTransport final : public EnvelopeTransport {
public:
    QCoro::Task<SendResult> send(QByteArray envelope) override
    {
        sent.push_back(envelope);
        co_await laterTurn();
        SendResult result = SendResult::Sent;
        if (!script.empty()) {
            result = script.front();
            script.pop_front();
        }
        co_return result;
    }

    std::vector<QByteArray> sent;
    std::deque<SendResult> script;
};

struct ParsedEnvelope {
    Json header;
    Json item;
    Json payload;
    qsizetype payloadSize = 0;
};

inline ParsedEnvelope parseEnvelope(const QByteArray &envelope)
{
    const QList<QByteArray> lines = envelope.split('\n');
    ParsedEnvelope parsed;
    parsed.header = Json::parse(lines.value(0).toStdString());
    parsed.item = Json::parse(lines.value(1).toStdString());
    parsed.payload = Json::parse(lines.value(2).toStdString());
    parsed.payloadSize = lines.value(2).size();
    return parsed;
}

} // namespace qv::crash::test

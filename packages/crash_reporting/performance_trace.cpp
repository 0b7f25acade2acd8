#include "packages/crash_reporting/performance_trace.h"

#include "packages/crash_reporting/crash_event.h"
#include "runtime/async/clock.h"
#include "runtime/core/json.h"
#include "runtime/values/date_time.h"

#include <QRandomGenerator>

namespace qv::crash {

namespace {

// Seconds since the epoch with microseconds, as the service reads span times.
double traceSeconds(std::chrono::system_clock::time_point instant)
{
    return double(std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count()) / 1e6;
}

Json spanJson(const TraceSpan &span, const QString &traceId)
{
    Json json{{"span_id", toStd(span.spanId)},
              {"trace_id", toStd(traceId)},
              {"op", toStd(span.op)},
              {"description", toStd(span.description)},
              {"status", toStd(span.status)},
              {"start_timestamp", traceSeconds(span.start)},
              {"timestamp", traceSeconds(span.end)}};
    if (!span.parentSpanId.isEmpty()) {
        json["parent_span_id"] = toStd(span.parentSpanId);
    }
    return json;
}

} // namespace

TraceSampler::TraceSampler(double rate, std::uint64_t seed) : _rate(rate), _random(seed) {}

std::shared_ptr<TraceSampler> TraceSampler::random(double rate)
{
    return std::make_shared<TraceSampler>(rate, QRandomGenerator::system()->generate64());
}

bool TraceSampler::sample()
{
    std::lock_guard lock(_mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(_random) < _rate;
}

QString newSpanId()
{
    return newEventId().left(16);
}

Transaction::Transaction(QString name, QString op, Clock &clock, std::weak_ptr<const void> clockLife)
    : _clock(clock),
      _clockLife(clockLife),
      // Without a life given, the clock lives as long as the transaction.
      _clockGuarded(!clockLife.expired()),
      _name(std::move(name)),
      _traceId(newEventId())
{
    _root.spanId = newSpanId();
    _root.op = std::move(op);
    _root.description = _name;
    _root.start = _clock.now();
}

std::optional<std::chrono::system_clock::time_point> Transaction::now() const
{
    if (_clockGuarded && _clockLife.expired()) {
        return std::nullopt;
    }
    return _clock.now();
}

Transaction::SpanId Transaction::startSpan(QString op, QString description)
{
    TraceSpan span;
    span.spanId = newSpanId();
    span.parentSpanId = _root.spanId;
    span.op = std::move(op);
    span.description = std::move(description);
    span.start = now().value_or(_root.start);
    _spans.push_back(std::move(span));
    return _spans.size() - 1;
}

void Transaction::finishSpan(SpanId span, QString status)
{
    const auto end = now();
    if (span >= _spans.size() || _spans[span].finished || !end) {
        return;
    }
    _spans[span].end = *end;
    _spans[span].status = std::move(status);
    _spans[span].finished = true;
}

void Transaction::finish(QString status)
{
    const auto end = now();
    if (_root.finished || !end) {
        return;
    }
    for (SpanId span = 0; span < _spans.size(); ++span) {
        finishSpan(span, QStringLiteral("cancelled"));
    }
    _root.end = *end;
    _root.status = std::move(status);
    _root.finished = true;
}

ScopedSpan::ScopedSpan(std::shared_ptr<Transaction> transaction, QString op, QString description)
    : _transaction(std::move(transaction))
{
    if (_transaction) {
        _span = _transaction->startSpan(std::move(op), std::move(description));
    }
}

ScopedSpan::~ScopedSpan()
{
    if (_transaction) {
        _transaction->finishSpan(_span, _status);
    }
}

ScopedTransaction::ScopedTransaction(std::weak_ptr<Tracer> tracer, const QString &name, const QString &op)
    : _tracer(std::move(tracer))
{
    if (const std::shared_ptr<Tracer> owner = _tracer.lock()) {
        _transaction = owner->startTransaction(name, op);
    }
}

ScopedTransaction::~ScopedTransaction()
{
    if (!_transaction) {
        return;
    }
    if (const std::shared_ptr<Tracer> owner = _tracer.lock()) {
        try {
            owner->finishTransaction(std::move(_transaction), _status);
        } catch (...) {
            // A trace is never worth a failure of its own.
        }
    }
}

QByteArray buildTransactionEnvelope(const Transaction &transaction, const QString &eventId,
                                    const TraceEnvelopeContext &context, std::chrono::system_clock::time_point sentAt)
{
    const TraceSpan &root = transaction.root();
    Json spans = Json::array();
    for (const TraceSpan &span : transaction.spans()) {
        spans.push_back(spanJson(span, transaction.traceId()));
    }
    Json trace{{"trace_id", toStd(transaction.traceId())},
               {"span_id", toStd(root.spanId)},
               {"op", toStd(root.op)},
               {"status", toStd(root.status)}};
    Json payload{{"type", "transaction"},
                 {"event_id", toStd(eventId)},
                 {"transaction", toStd(transaction.name())},
                 {"transaction_info", {{"source", "custom"}}},
                 {"platform", "native"},
                 {"start_timestamp", traceSeconds(root.start)},
                 {"timestamp", traceSeconds(root.end)},
                 {"contexts", {{"trace", std::move(trace)}}},
                 {"spans", std::move(spans)},
                 {"sdk", {{"name", kClientName}, {"version", kClientVersion}}}};
    if (!context.environment.isEmpty()) {
        payload["environment"] = toStd(context.environment);
    }
    if (!context.release.isEmpty()) {
        payload["release"] = toStd(context.release);
    }
    const QByteArray body = QByteArray::fromStdString(payload.dump());

    // The sampling context lets the service count the traces a rate stands for.
    Json samplingContext{{"trace_id", toStd(transaction.traceId())},
                         {"public_key", toStd(context.publicKey)},
                         {"sample_rate", QString::number(context.sampleRate).toStdString()},
                         {"sampled", "true"},
                         {"transaction", toStd(transaction.name())}};
    if (!context.environment.isEmpty()) {
        samplingContext["environment"] = toStd(context.environment);
    }
    if (!context.release.isEmpty()) {
        samplingContext["release"] = toStd(context.release);
    }
    const Json header{{"event_id", toStd(eventId)},
                      {"sent_at", toStd(isoUtcString(sentAt))},
                      {"sdk", {{"name", kClientName}, {"version", kClientVersion}}},
                      {"trace", std::move(samplingContext)}};
    const Json item{{"type", "transaction"}, {"length", body.size()}, {"content_type", "application/json"}};
    QByteArray envelope = QByteArray::fromStdString(header.dump());
    envelope += '\n';
    envelope += QByteArray::fromStdString(item.dump());
    envelope += '\n';
    envelope += body;
    envelope += '\n';
    return envelope;
}

} // namespace qv::crash

#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace qv {
class Clock;
}

namespace qv::crash {

// Decides once per session whether the session's performance traces are sent. The
// same seed gives the same decisions, so tests can count what a rate yields.
class TraceSampler {
public:
    TraceSampler(double rate, std::uint64_t seed);
    // Seeded from the system's random source.
    static std::shared_ptr<TraceSampler> random(double rate);

    double rate() const { return _rate; }
    // One decision: true for about `rate` of the calls.
    bool sample();

private:
    double _rate;
    std::mutex _mutex;
    std::mt19937_64 _random;
};

// One timed operation inside a transaction. Names and descriptions are fixed texts of
// the code, never values of the user's (no names, addresses, dictated words or paths).
struct TraceSpan {
    QString spanId; // 16 lower-case hexadecimal digits
    QString parentSpanId;
    QString op;
    QString description;
    QString status = QStringLiteral("ok");
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    bool finished = false;
};

// A performance trace of one operation (the app's start, a dictation, an update check)
// with the spans of its steps, sent as the service's transaction item.
class Transaction {
public:
    using SpanId = std::size_t;

    // `clockLife` expires with the clock's owner: a transaction still held after that
    // (by a step that outlived its window) stops taking times and is never sent.
    Transaction(QString name, QString op, Clock &clock, std::weak_ptr<const void> clockLife = {});

    const QString &name() const { return _name; }
    const QString &traceId() const { return _traceId; }
    const TraceSpan &root() const { return _root; }
    const std::vector<TraceSpan> &spans() const { return _spans; }
    bool isFinished() const { return _root.finished; }

    // A step starting now under the transaction itself.
    SpanId startSpan(QString op, QString description);
    // Ends the step now; a step ended before keeps its first end.
    void finishSpan(SpanId span, QString status = QStringLiteral("ok"));
    // Ends the transaction now; steps still open end with it as "cancelled".
    void finish(QString status = QStringLiteral("ok"));

private:
    std::optional<std::chrono::system_clock::time_point> now() const;

    Clock &_clock;
    std::weak_ptr<const void> _clockLife;
    bool _clockGuarded = false;
    QString _name;
    QString _traceId;
    TraceSpan _root;
    std::vector<TraceSpan> _spans;
};

// Ends `span` of `transaction` when it goes out of scope, with "internal_error" unless
// succeeded() was called; does nothing without a transaction.
class ScopedSpan {
public:
    ScopedSpan(std::shared_ptr<Transaction> transaction, QString op, QString description);
    ~ScopedSpan();
    ScopedSpan(const ScopedSpan &) = delete;
    ScopedSpan &operator=(const ScopedSpan &) = delete;

    void succeeded() { _status = QStringLiteral("ok"); }

private:
    std::shared_ptr<Transaction> _transaction;
    Transaction::SpanId _span = 0;
    QString _status = QStringLiteral("internal_error");
};

// Starts and sends performance traces: what the app's features are given of crash
// reporting.
class Tracer {
public:
    virtual ~Tracer() = default;
    // A transaction starting now, or null when this session's traces are not sent.
    virtual std::shared_ptr<Transaction> startTransaction(const QString &name, const QString &op) = 0;
    // Ends the transaction with `status` and sends it; nothing for null.
    virtual void finishTransaction(std::shared_ptr<Transaction> transaction, const QString &status) = 0;
};

// A transaction of `tracer` from construction to the end of the scope, which ends and
// sends it: "ok" after succeeded(), "internal_error" otherwise. Does nothing without a
// tracer or when the session's traces are not sent.
class ScopedTransaction {
public:
    ScopedTransaction(std::weak_ptr<Tracer> tracer, const QString &name, const QString &op);
    ~ScopedTransaction();
    ScopedTransaction(const ScopedTransaction &) = delete;
    ScopedTransaction &operator=(const ScopedTransaction &) = delete;

    const std::shared_ptr<Transaction> &transaction() const { return _transaction; }
    void succeeded() { _status = QStringLiteral("ok"); }

private:
    std::weak_ptr<Tracer> _tracer;
    std::shared_ptr<Transaction> _transaction;
    QString _status = QStringLiteral("internal_error");
};

struct TraceEnvelopeContext {
    QString environment;
    QString release;
    QString publicKey;
    double sampleRate = 0;
};

// A new random span id.
QString newSpanId();

// The envelope of one finished transaction: header (with the trace's sampling
// context), a transaction item and its payload.
QByteArray buildTransactionEnvelope(const Transaction &transaction, const QString &eventId,
                                    const TraceEnvelopeContext &context,
                                    std::chrono::system_clock::time_point sentAt);

} // namespace qv::crash

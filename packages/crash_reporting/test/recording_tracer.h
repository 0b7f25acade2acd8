#pragma once

#include "packages/crash_reporting/performance_trace.h"

#include <memory>
#include <vector>

namespace qv::crash::test {

// Traces every session and keeps the transactions it was asked to end, each ended with
// the status it was given.
class RecordingTracer final : public Tracer {
public:
    explicit RecordingTracer(Clock &clock) : _clock(clock) {}

    std::shared_ptr<Transaction> startTransaction(const QString &name, const QString &op) override
    {
        return std::make_shared<Transaction>(name, op, _clock);
    }
    void finishTransaction(std::shared_ptr<Transaction> transaction, const QString &status) override
    {
        transaction->finish(status);
        finished.push_back(std::move(transaction));
    }

    std::vector<std::shared_ptr<Transaction>> finished;

private:
    Clock &_clock;
};

} // namespace qv::crash::test

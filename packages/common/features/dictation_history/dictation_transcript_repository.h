#pragma once

#include "packages/common/features/dictation_history/dictation_transcript.h"
#include "packages/common/services_graphql/entity_graphql_service.h"
#include "packages/common/utils/completer.h"
#include "runtime/async/clock.h"
#include "runtime/async/stream.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace qv {

class ErrorReporter;

// The signed-in user's dictation history: every text handed to insertion, kept by the
// back end for 30 days. Loads the records that are not archived, newest first, keeps the
// list live through change events and a refresh every 30 s, saves new texts, and
// removes an entry by archiving its record. Hold it in a std::shared_ptr (create()).
class DictationTranscriptRepository : public std::enable_shared_from_this<DictationTranscriptRepository> {
public:
    static constexpr std::chrono::seconds kRefreshInterval{30};
    static constexpr std::int64_t kExpirySeconds = 2'592'000;
    static constexpr int kPageSize = 25;

    using CurrentUserId = std::function<QCoro::Task<QString>()>;

    static std::shared_ptr<DictationTranscriptRepository> create(EntityGraphQLService<DictationTranscriptEntity> records,
                                                                 CurrentUserId currentUserId, Clock &clock,
                                                                 std::weak_ptr<ErrorReporter> errors);
    DictationTranscriptRepository(const DictationTranscriptRepository &) = delete;
    DictationTranscriptRepository &operator=(const DictationTranscriptRepository &) = delete;

    // Starts the change subscriptions, the first load and the refresh timer.
    void initialize();
    // Whole lists, newest first; a failed load arrives as an error. Broadcast, later turn.
    Stream<QList<DictationTranscript>> transcripts() const { return _transcripts.stream(); }
    // Loads the list again; a failure goes to `transcripts`.
    QCoro::Task<void> load();
    // Saves `text` as a new record; the list gets it through the change events.
    QCoro::Task<void> saveTranscript(QString text);
    // Archives the record; it leaves the list through the change events.
    QCoro::Task<void> deleteTranscript(QString id);
    QCoro::Task<void> dispose();

private:
    DictationTranscriptRepository(EntityGraphQLService<DictationTranscriptEntity> records, CurrentUserId currentUserId,
                                  Clock &clock, std::weak_ptr<ErrorReporter> errors);

    QCoro::Task<QList<DictationTranscript>> _fetch();
    QCoro::Task<void> _refresh();
    QCoro::Task<void> _afterFirstLoad(std::function<void()> apply);
    void _emitFullList(const QList<DictationTranscript> &fetched);
    void _emit(QList<DictationTranscript> list);
    void _add(const DictationTranscriptEntity &record);
    void _remove(const QString &id);

    EntityGraphQLService<DictationTranscriptEntity> _records;
    CurrentUserId _currentUserId;
    Clock &_clock;
    std::weak_ptr<ErrorReporter> _errors;
    StreamController<QList<DictationTranscript>> _transcripts;
    StreamSubscription _created;
    StreamSubscription _updated;
    Timer _refreshTimer;
    Completer<void> _firstLoad;
    QList<DictationTranscript> _current;
    bool _disposed = false;
};

} // namespace qv

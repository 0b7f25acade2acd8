#pragma once

#include "packages/common/features/text_injection/text_injection_service.h"
#include "packages/common/models/text_snippet.h"
#include "packages/common/services/analytics/analytics_event_logger.h"
#include "runtime/async/stream.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace qv {

class AnalyticsService;

// What the dictation orchestrator talks to about the focused field: it reads the
// selection and the text around the caret, and puts every finished text there after
// expanding the user's snippets.
class TextInjectionRepository {
public:
    TextInjectionRepository(BinaryMessenger &messenger, std::weak_ptr<ErrorReporter> errors,
                            std::weak_ptr<AnalyticsService> analytics);

    const QList<TextSnippet> &snippets() const { return _snippets; }
    void setSnippets(QList<TextSnippet> snippets) { _snippets = std::move(snippets); }

    // Every text handed to insertion, after expansion, announced before the insertion is
    // tried (so also when it fails). Broadcast, delivered synchronously.
    Stream<QString> texts() const { return _texts.stream(); }

    QCoro::Task<std::optional<QString>> selectedText() { return _service.selectedText(); }
    QCoro::Task<std::optional<TranscriptContext>> textAround() { return _service.textAround(); }
    // Expands, announces and inserts `text`; the insertion's failure reaches the caller.
    QCoro::Task<void> inject(QString text);

    // Ends `texts`.
    QCoro::Task<void> dispose();

private:
    TextInjectionService _service;
    QList<TextSnippet> _snippets;
    StreamController<QString> _texts = StreamController<QString>::broadcast(Delivery::Sync);
    AnalyticsEventLogger _analytics;
};

} // namespace qv

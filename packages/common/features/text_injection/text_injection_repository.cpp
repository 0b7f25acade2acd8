#include "packages/common/features/text_injection/text_injection_repository.h"

#include "packages/common/features/text_injection/expand_snippets.h"

namespace qv {

TextInjectionRepository::TextInjectionRepository(BinaryMessenger &messenger, std::weak_ptr<ErrorReporter> errors,
                                                 std::weak_ptr<AnalyticsService> analytics)
    : _service(messenger, errors)
    , _analytics(AnalyticsEventLogger::forType<TextInjectionRepository>(std::move(analytics)))
{
    _texts.setErrorReporter(std::move(errors));
}

QCoro::Task<void> TextInjectionRepository::inject(QString text)
{
    const QString expanded = expandSnippets(text, _snippets);
    if (expanded != text) {
        _analytics.logEvent(QStringLiteral("snippet_applied"));
    }
    if (!_texts.isClosed()) {
        _texts.add(expanded);
    }
    // The service outlives nothing here: the insertion is queued on its channel, which the
    // repository's owner keeps until the text is in (the orchestrator awaits this call).
    co_await _service.inject(expanded);
}

QCoro::Task<void> TextInjectionRepository::dispose()
{
    _texts.close();
    co_return;
}

} // namespace qv

#include "packages/common/features/text_injection/text_injection_service.h"

#include "runtime/core/error.h"
#include "runtime/core/error_reporter.h"

#include <QCborArray>

namespace qv {

namespace {

const QString kOrigin = QStringLiteral("TextInjectionService");

// The native side answered something that is not what the method gives.
class UnexpectedAnswerError : public Error {
public:
    explicit UnexpectedAnswerError(const QString &method)
        : Error(QStringLiteral("Unexpected answer to %1").arg(method).toStdString())
    {
    }
};

// Marks its turn finished however the call ended.
struct TurnDone {
    Completer<void> turn;
    ~TurnDone() { turn.complete(); }
};

} // namespace

TextInjectionService::TextInjectionService(BinaryMessenger &messenger, std::weak_ptr<ErrorReporter> errors)
    : _channel(std::make_shared<MethodChannel>(QString::fromLatin1(kTextInsertionChannel), messenger))
    , _errors(std::move(errors))
{
    _tail.complete();
}

Completer<void> TextInjectionService::takeTurn(Completer<void> mine)
{
    Completer<void> before = _tail;
    _tail = std::move(mine);
    return before;
}

QCoro::Task<std::optional<QString>> TextInjectionService::selectedText()
{
    Completer<void> mine;
    const Completer<void> before = takeTurn(mine);
    TurnDone done{mine};
    std::shared_ptr<MethodChannel> channel = _channel;
    const std::weak_ptr<ErrorReporter> errors = _errors;
    co_await before.future();
    try {
        const QCborValue answer = co_await channel->invokeMethod(QStringLiteral("selectedText"));
        if (answer.isNull() || answer.isUndefined()) {
            co_return std::nullopt;
        }
        if (!answer.isString()) {
            throw UnexpectedAnswerError(QStringLiteral("selectedText"));
        }
        std::optional<QString> text = answer.toString();
        co_return text;
    } catch (...) {
        reportHandledError(errors, std::current_exception(), kOrigin);
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<TranscriptContext>> TextInjectionService::textAround()
{
    std::shared_ptr<MethodChannel> channel = _channel;
    const std::weak_ptr<ErrorReporter> errors = _errors;
    try {
        const QCborValue answer = co_await channel->invokeMethod(QStringLiteral("textAround"));
        if (answer.isNull() || answer.isUndefined()) {
            co_return std::nullopt;
        }
        const QCborArray parts = answer.toArray();
        if (!answer.isArray() || parts.size() < 2 || !parts.at(0).isString() || !parts.at(1).isString()) {
            throw UnexpectedAnswerError(QStringLiteral("textAround"));
        }
        std::optional<TranscriptContext> context = transcriptContext(parts.at(0).toString(), parts.at(1).toString());
        co_return context;
    } catch (...) {
        reportHandledError(errors, std::current_exception(), kOrigin);
    }
    co_return std::nullopt;
}

QCoro::Task<void> TextInjectionService::inject(QString text)
{
    Completer<void> mine;
    const Completer<void> before = takeTurn(mine);
    TurnDone done{mine};
    std::shared_ptr<MethodChannel> channel = _channel;
    co_await before.future();
    co_await channel->invokeMethod(QStringLiteral("insertText"), QCborValue(text));
}

} // namespace qv

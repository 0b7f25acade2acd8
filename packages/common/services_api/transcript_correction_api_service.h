#pragma once

#include "packages/common/services_api/transcript_correction_request.h"
#include "runtime/async/clock.h"
#include "runtime/core/error.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace qv {

class AppEnvironmentResolver;
class FederatedRestCaller;

// Why a correction failed. Messages are fixed: they never carry the text.
class TranscriptCorrectionException : public Error {
public:
    // The API answered with a status other than 200.
    static TranscriptCorrectionException http(int statusCode);
    // The answer held no acceptable "corrected_text".
    static TranscriptCorrectionException invalidResponse();
    // No answer within the time limit; `cause` is the TimeLimitExceeded.
    static TranscriptCorrectionException timeout(std::exception_ptr cause);
    // One of the cloud client's API exceptions (network, operation, HTTP status, unknown).
    static TranscriptCorrectionException api(std::exception_ptr cause);
    // Anything else (a body that is not JSON, a failed federation, ...).
    static TranscriptCorrectionException unexpected(std::exception_ptr cause);

    // "http", "invalid_response", "timeout", "api" or "unexpected".
    const QString &category() const { return _category; }
    // Only for "http".
    std::optional<int> statusCode() const { return _statusCode; }
    // For "timeout", "api" and "unexpected".
    std::exception_ptr cause() const { return _cause; }

private:
    TranscriptCorrectionException(const std::string &message, QString category, std::optional<int> statusCode,
                                  std::exception_ptr cause);

    QString _category;
    std::optional<int> _statusCode;
    std::exception_ptr _cause;
};

// A correction answer whose body is not JSON (the cause of an "unexpected" failure);
// says where the syntax broke without repeating the body.
class TranscriptCorrectionFormatError : public Error {
public:
    using Error::Error;
};

// Corrects a committed text, or applies a spoken instruction to selected text:
// POST "/transcripts/correct" with the client headers and the request's JSON body.
class TranscriptCorrectionApiService {
public:
    static constexpr const char *kPath = "/transcripts/correct";
    static constexpr const char *kContentType = "application/json; charset=utf-8";
    // Federation and request together.
    static constexpr std::chrono::seconds kTimeLimit{30};

    // The clock is shared: a request in flight keeps it, also after the service is gone.
    TranscriptCorrectionApiService(std::shared_ptr<FederatedRestCaller> api, AppEnvironmentResolver &environment,
                                   std::shared_ptr<Clock> clock);

    // The text to insert, exactly as answered (an empty text only in edit mode). Every
    // failure is a TranscriptCorrectionException. Nothing is reported or logged here.
    QCoro::Task<QString> correct(TranscriptCorrectionRequest request) const;

private:
    std::shared_ptr<FederatedRestCaller> _api;
    AppEnvironmentResolver &_environment;
    std::shared_ptr<Clock> _clock;
};

} // namespace qv

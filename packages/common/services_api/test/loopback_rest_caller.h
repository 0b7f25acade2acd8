#pragma once

#include "packages/common/services_api/federated_rest_caller.h"

#include <QStringList>
#include <QUrl>
#include <QtGlobal>

#include <deque>
#include <exception>
#include <functional>
#include <memory>

QT_FORWARD_DECLARE_CLASS(QNetworkAccessManager)

namespace qv::test {

// The federated, signed REST call as tests see it: a plain POST to devcloud on
// loopback (the stand-ins' request check stays open). A request that gets no answer
// fails with the cloud client's NetworkException, as the signed call does.
class LoopbackRestCaller final : public FederatedRestCaller {
public:
    // `apiAddress` (the REST API's address with its stage) is read at each call: a
    // server started later is found.
    explicit LoopbackRestCaller(std::function<QUrl()> apiAddress);
    ~LoopbackRestCaller() override;

    QCoro::Task<RestCallResponse> post(QString path, QByteArray body, RestHeaderList headers) override;

    // The next call fails with `error` before anything is sent (a federation failure,
    // an API exception of the cloud client).
    void failNext(std::exception_ptr error) { _failures.push_back(std::move(error)); }
    int calls() const { return _calls; }

private:
    std::function<QUrl()> _apiAddress;
    std::shared_ptr<QNetworkAccessManager> _network;
    std::deque<std::exception_ptr> _failures;
    int _calls = 0;
};

// Every line written to Qt's log while it exists (debug, info, warning, critical).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const QStringList &lines() const { return _lines; }
    // The lines that contain `text`.
    QStringList linesContaining(const QString &text) const;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QStringList _lines;
    QtMessageHandler _previous = nullptr;
};

} // namespace qv::test

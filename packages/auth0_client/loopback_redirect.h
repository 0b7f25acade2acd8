#pragma once

#include "packages/common/utils/completer.h"

#include <QUrl>
#include <QUrlQuery>

#include <memory>

class QTcpServer;
class QTcpSocket;

namespace qv::auth0 {

// Where the browser comes back after the login page: a one-shot HTTP listener on
// 127.0.0.1 with a port the system picks, for the path "/callback" only (a native
// app's loopback redirect). Its address is valid while the object lives.
class LoopbackRedirect {
public:
    static constexpr const char *kPath = "/callback";

    LoopbackRedirect();
    ~LoopbackRedirect();
    LoopbackRedirect(const LoopbackRedirect &) = delete;
    LoopbackRedirect &operator=(const LoopbackRedirect &) = delete;

    // False when no loopback port could be opened.
    bool listen();
    QUrl redirectUri() const;

    // The query of the first request on kPath; the browser gets a page that says it may
    // be closed. Other paths get 404 and are not counted.
    Completer<QUrlQuery> arrival() const { return _arrival; }
    // Ends the wait with `error` (a newer login took over) and stops listening.
    void abandon(std::exception_ptr error);

private:
    void serve(QTcpSocket *socket);

    std::unique_ptr<QTcpServer> _server;
    Completer<QUrlQuery> _arrival;
};

} // namespace qv::auth0

#pragma once

#include "runtime/async/fake_clock.h"
#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/test/http_client.h"

#include "testkit/testkit.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include <optional>

namespace qv::devcloud::test {

// A server on a free loopback port with a fake clock, and a client for it.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString(); }

    ClientReply call(const QByteArray &method, const QString &path, const QByteArray &body = {},
                     const HttpHeaders &headers = {})
    {
        return qv::test::runTask(test::send(client, method, server.baseUrl().resolved(QUrl(path)), body, headers));
    }

    // Starts a request without waiting for it; `reply` is set once it is answered.
    QCoro::Task<void> start(std::optional<ClientReply> &reply, const QByteArray &method, const QString &path,
                            QByteArray body = {})
    {
        reply = co_await test::send(client, method, server.baseUrl().resolved(QUrl(path)), body);
    }

    // Until the server has received `count` requests.
    bool waitForRequests(qsizetype count)
    {
        return qv::test::pumpUntil([&] { return server.journal().size() >= count; });
    }

    FakeClock clock;
    DevCloudServer server{clock};
    QNetworkAccessManager client;
};

} // namespace qv::devcloud::test

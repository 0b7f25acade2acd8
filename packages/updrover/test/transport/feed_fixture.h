#pragma once

#include "packages/updrover/shared/test/print_qstring.h"
#include "runtime/async/fake_clock.h"
#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/release_feed.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace qv::updrover::test {

using namespace std::chrono_literals;
using Answer = devcloud::ReleaseFeed::Answer;

// Sends requests for "https://releases.test/..." to the feed on loopback, so a transport
// that keeps its own idea of the current URL (and its scheme) can be shown redirects
// from https without a TLS server.
class LoopbackNetwork : public QNetworkAccessManager {
public:
    static constexpr const char *secureHost = "releases.test";

    void setServer(const QUrl &base) { _base = base; }

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                 QIODevice *data = nullptr) override
    {
        if (request.url().host() != QLatin1StringView(secureHost)) {
            return QNetworkAccessManager::createRequest(operation, request, data);
        }
        QNetworkRequest mapped(request);
        QUrl url = request.url();
        url.setScheme(_base.scheme());
        url.setHost(_base.host());
        url.setPort(_base.port());
        mapped.setUrl(url);
        return QNetworkAccessManager::createRequest(operation, mapped, data);
    }

private:
    QUrl _base;
};

// A feed on a free loopback port with a fake clock, a network for the transports and a
// folder for their downloads.
class FeedFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        ASSERT_TRUE(folder.isValid());
        network.setServer(server.baseUrl());
    }

    static QByteArray bytesOf(qsizetype size, char first = 'a')
    {
        QByteArray bytes(size, '\0');
        for (qsizetype i = 0; i < size; ++i) {
            bytes[i] = char(first + i % 26);
        }
        return bytes;
    }

    QString path(const QString &name) const { return folder.filePath(name); }

    static QByteArray read(const QString &file)
    {
        QFile reader(file);
        return reader.open(QIODevice::ReadOnly) ? reader.readAll() : QByteArray("<absent>");
    }

    static void write(const QString &file, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile writer(file);
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly | QIODevice::Truncate));
        writer.write(bytes);
    }

    static bool exists(const QString &file) { return QFileInfo::exists(file); }

    // The feed address of `name` as https, reaching the same feed.
    QUrl secureUrl(const QString &name) const
    {
        return QUrl(QStringLiteral("https://%1%2").arg(QLatin1StringView(LoopbackNetwork::secureHost),
                                                        devcloud::ReleaseFeed::routePath(name)));
    }

    // Runs a task to its end on the event loop and gives "ok" or the failure's text from
    // `describe`. The fake clock stands still unless `whenStalled` moves it: it is called
    // each time the feed has received one more request of `stalledPath` that the test
    // scripted to stall, after the answer had a moment to arrive.
    template <typename T>
    std::string outcome(QCoro::Task<T> task, const std::function<std::string(std::exception_ptr)> &describe,
                        const QString &stalledPath = {}, int stalls = 0,
                        const std::function<void()> &whenStalled = {})
    {
        auto run = std::make_shared<qv::test::detail::Run<T>>();
        auto runner = qv::test::detail::capture(std::move(task), run);
        for (int stall = 1; stall <= stalls && !run->done; ++stall) {
            qv::test::pumpUntil([&] { return run->done || feed.requests(stalledPath).size() >= stall; }, 30s);
            qv::test::pumpUntil([&] { return run->done; }, 50ms);
            if (!run->done) {
                whenStalled();
            }
        }
        if (!qv::test::pumpUntil([&] { return run->done; }, 30s)) {
            return "<did not finish>";
        }
        try {
            if constexpr (std::is_void_v<T>) {
                run->result();
            } else {
                (void)run->result();
            }
            return "ok";
        } catch (...) {
            return describe(std::current_exception());
        }
    }

    // Runs a download of `path`, which the feed drips one byte each `interval`, to its end:
    // the fake clock moves on one interval at a time, each time once the byte of the
    // interval before has arrived (`arrived` counts the progress reports), for as long as
    // the download runs but not past `deadline`. Gives "ok" or the failure's text from
    // `describe`, and the time that passed on the clock.
    std::pair<std::string, Clock::Duration> outcomeOfDrip(QCoro::Task<void> task, const QString &path,
                                                          std::chrono::milliseconds interval, Clock::Duration deadline,
                                                          const std::function<std::size_t()> &arrived,
                                                          const std::function<std::string(std::exception_ptr)> &describe)
    {
        auto run = std::make_shared<qv::test::detail::Run<void>>();
        auto runner = qv::test::detail::capture(std::move(task), run);
        Clock::Duration elapsed{};
        // The server has the request and has started its first pause before the clock moves.
        if (!qv::test::pumpUntil([&] { return feed.requests(path).size() == 1; }, 30s)) {
            return {"<no request>", elapsed};
        }
        qv::test::pumpUntil([&] { return run->done; }, 50ms);
        while (!run->done && elapsed <= deadline) {
            const std::size_t before = arrived();
            clock.advance(interval);
            elapsed += interval;
            qv::test::pumpUntil([&] { return run->done || arrived() > before; }, 30s);
        }
        if (!qv::test::pumpUntil([&] { return run->done; }, 30s)) {
            return {"<did not finish>", elapsed};
        }
        try {
            run->result();
            return {"ok", elapsed};
        } catch (...) {
            return {describe(std::current_exception()), elapsed};
        }
    }

    // A pause between attempts that passes on the fake clock at once, so the feed's
    // request log shows it as the time between two requests.
    QCoro::Task<void> pauseOnFakeClock(std::chrono::milliseconds pause)
    {
        auto waiting = clock.delay(pause);
        clock.advance(pause);
        co_await std::move(waiting);
    }

    // The times of the feed's requests of `name`, relative to the first.
    std::vector<Clock::Duration> requestTimes(const QString &name) const
    {
        std::vector<Clock::Duration> times;
        const auto log = feed.requests(name);
        for (const auto &request : log) {
            times.push_back(request.time - log.first().time);
        }
        return times;
    }

    QStringList ranges(const QString &name) const
    {
        QStringList result;
        for (const auto &request : feed.requests(name)) {
            result << QString::fromLatin1(request.range);
        }
        return result;
    }

    FakeClock clock;
    devcloud::DevCloudServer server{clock};
    devcloud::ReleaseFeed feed{server};
    LoopbackNetwork network;
    QTemporaryDir folder;
};

} // namespace qv::updrover::test

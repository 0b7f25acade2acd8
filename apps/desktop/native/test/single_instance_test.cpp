#include "apps/desktop/native/single_instance.h"

#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_frame_codec.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"
#include "testkit/testkit.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <optional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;
using qv::SingleInstance;
namespace wire = qv::updroverkit::wire;

namespace {

// A later start of the same session, run beside the test's event loop, where the
// running instance answers.
std::future<SingleInstance::Start> startLaterInSession(const QString &directory, QStringList arguments,
                                              std::chrono::milliseconds limit = SingleInstance::kHandOverLimit)
{
    return std::async(std::launch::async, [=] {
        SingleInstance later(directory, QStringLiteral("session-x11-75"));
        return later.claimOrHandOver(arguments, limit);
    });
}

bool startEnded(std::future<SingleInstance::Start> &start)
{
    return start.wait_for(0s) == std::future_status::ready;
}

struct HeldSessionPlace {
    HeldSessionPlace()
    {
        running.emplace(dir.path(), QStringLiteral("session-x11-75"));
        EXPECT_EQ(running->claimOrHandOver({}).outcome, SingleInstance::Outcome::claimed);
    }
    void serve()
    {
        running->serve([this](const QStringList &arguments) { reopened.push_back(arguments); });
    }
    QTemporaryDir dir;
    std::optional<SingleInstance> running;
    std::vector<QStringList> reopened;
};

} // namespace

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheRunningOneAndEnds)
{
    HeldSessionPlace place;
    place.serve();
    const QStringList arguments{QStringLiteral("--simulated-desktop"), QString(), QStringLiteral("wav:/tmp/ä b.wav")};
    auto later = startLaterInSession(place.dir.path(), arguments);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return startEnded(later); }, 30s));
    const SingleInstance::Start start = later.get();
    EXPECT_EQ(start.outcome, SingleInstance::Outcome::handedOver) << start.detail.toStdString();
    ASSERT_EQ(place.reopened.size(), 1u);
    EXPECT_EQ(place.reopened[0], arguments);

    // And again: the running one keeps serving.
    auto again = startLaterInSession(place.dir.path(), {});
    ASSERT_TRUE(qv::test::pumpUntil([&] { return startEnded(again); }, 30s));
    EXPECT_EQ(again.get().outcome, SingleInstance::Outcome::handedOver);
    EXPECT_EQ(place.reopened.size(), 2u);
}

// The running one is ending (it takes no more hand-overs but has not gone yet), as the
// old process is when its relaunched copy starts: the new start waits and takes the place.
TEST(SingleInstance, AStartWhileTheHolderEndsWaitsForThePlaceAndClaimsIt)
{
    HeldSessionPlace place;
    place.serve();
    place.running->stopServing();
    EXPECT_FALSE(QFile::exists(place.running->socketPath()));

    auto later = startLaterInSession(place.dir.path(), {});
    // It neither hands over nor starts beside the holder while the holder lives.
    EXPECT_FALSE(qv::test::pumpUntil([&] { return startEnded(later); }, 300ms));
    place.running.reset();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return startEnded(later); }, 30s));
    EXPECT_EQ(later.get().outcome, SingleInstance::Outcome::claimed);
    EXPECT_TRUE(place.reopened.empty());
}

// A holder that has gone without cleaning up (killed) leaves its socket file; a holder
// still listening but not answering yet (starting, busy) is waited for, and after the
// bound the start ends rather than run beside it.
TEST(SingleInstance, AStaleSocketIsReplacedAndAHolderThatNeverAnswersIsNotJoined)
{
    QTemporaryDir dir;
    // What a SIGKILL leaves behind: the socket file, nobody holding the place.
    const QString socket = dir.filePath(QStringLiteral("session-x11-75.sock"));
    const int stale = wire::listenHelperSocket(socket);
    ASSERT_GE(stale, 0);
    ::close(stale);
    ASSERT_TRUE(QFile::exists(socket));

    SingleInstance next(dir.path(), QStringLiteral("session-x11-75"));
    ASSERT_EQ(next.claimOrHandOver({}).outcome, SingleInstance::Outcome::claimed);
    // Listening (the new socket), but it does not serve: connections wait in the backlog.
    auto later = startLaterInSession(dir.path(), {}, 500ms);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return startEnded(later); }, 30s));
    const SingleInstance::Start start = later.get();
    EXPECT_EQ(start.outcome, SingleInstance::Outcome::refused);
    EXPECT_TRUE(start.detail.contains(QStringLiteral("neither answered nor ended"))) << start.detail.toStdString();
}

// What a connection sends that is no hand-over is dropped without bringing the window
// back, and the place goes on serving.
TEST(SingleInstance, AConnectionThatSendsNoHandOverIsDroppedAndServingGoesOn)
{
    HeldSessionPlace place;
    place.serve();
    const QByteArray oversized = QByteArray::fromHex("00100001"); // a frame of 1 MiB + 1
    struct Case {
        const char *what;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"a frame over the bound", oversized},
        {"a frame that is no dictionary", *wire::encodeFrame(QByteArrayView("not cbor"))},
        {"nothing at all", {}},
    };
    for (const Case &c : cases) {
        const int fd = wire::connectHelperSocket(place.running->socketPath(), QDeadlineTimer(5s));
        ASSERT_GE(fd, 0) << c.what;
        if (!c.bytes.isEmpty()) {
            ASSERT_EQ(::write(fd, c.bytes.constData(), size_t(c.bytes.size())), c.bytes.size()) << c.what;
        }
        // The running instance closes the connection without an answer.
        const bool dropped = qv::test::pumpUntil([&] {
            char byte = 0;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }, 30s);
        ::close(fd);
        EXPECT_TRUE(dropped) << c.what;
    }
    EXPECT_TRUE(place.reopened.empty());

    auto later = startLaterInSession(place.dir.path(), {QStringLiteral("--help")});
    ASSERT_TRUE(qv::test::pumpUntil([&] { return startEnded(later); }, 30s));
    EXPECT_EQ(later.get().outcome, SingleInstance::Outcome::handedOver);
    EXPECT_EQ(place.reopened.size(), 1u);
}

TEST(SingleInstance, TheSessionIsTheDisplayTheWindowsShowOn)
{
    struct Case {
        const char *platform;
        const char *variable;
        const char *value;
        std::optional<QString> place;
    };
    const Case cases[] = {
        {"xcb", "DISPLAY", ":75", QStringLiteral("session-x11-75")},
        {"xcb", "DISPLAY", ":75.1", QStringLiteral("session-x11-75")},
        {"xcb", "DISPLAY", "localhost:10.0", QStringLiteral("session-x11-localhost-10")},
        {"xcb", "DISPLAY", "", std::nullopt},
        {"wayland", "WAYLAND_DISPLAY", "wayland-1", QStringLiteral("session-wayland-wayland-1")},
        {"wayland", "WAYLAND_DISPLAY", "/run/user/1000/w.0", QStringLiteral("session-wayland-_run_user_1000_w_0")},
        {"offscreen", "DISPLAY", ":75", std::nullopt},
    };
    for (const Case &c : cases) {
        QProcessEnvironment environment;
        if (*c.value) {
            environment.insert(QString::fromLatin1(c.variable), QString::fromLatin1(c.value));
        }
        EXPECT_EQ(SingleInstance::sessionPlace(QString::fromLatin1(c.platform), environment), c.place)
            << c.platform << " " << c.value;
    }
}

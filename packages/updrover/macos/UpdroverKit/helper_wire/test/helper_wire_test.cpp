/*
 * Exercises frames, dictionary messages and socket paths on real pipes, socket pairs and sockets
 * in a temporary folder. Malformed frames and messages are largely built by hand, since the
 * encoders would not produce them. Deadlines are short where a timeout is the expected result and
 * longer where the call should finish by itself. The path tests change an environment variable of
 * the whole process, so their fixture saves it and puts it back. Listening as root is covered
 * through its refusals.
 */
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_frame_codec.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_messages.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"

#include <QCborArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace qv::updroverkit::wire;
using namespace std::chrono_literals;

namespace {

// Owns both ends of a pipe. A closed end is marked -1, so a test can close one early and the
// destructor skips it.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (fds[0] >= 0) {
            ::close(fds[0]);
            fds[0] = -1;
        }
    }
    void closeWrite()
    {
        if (fds[1] >= 0) {
            ::close(fds[1]);
            fds[1] = -1;
        }
    }
    // Writes in one call with no reader running, so `bytes` must fit the pipe's buffer or the test
    // would hang.
    void put(const QByteArray &bytes) { ASSERT_EQ(::write(fds[1], bytes.constData(), size_t(bytes.size())), bytes.size()); }
    int fds[2] = {-1, -1};
};

struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair()
    {
        for (int fd : fds) {
            // A test that closes an end itself must set it to -1, or the number would be closed
            // twice.
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    int fds[2] = {-1, -1};
};

QByteArray header(std::uint32_t length)
{
    // Builds the header without encodeFrame, so the reading tests do not depend on the writer. A
    // length of 3 becomes "3", then "00000003", then four bytes.
    return QByteArray::fromHex(QByteArray::number(length, 16).rightJustified(8, '0'));
}

} // namespace

TEST(HelperFrameCodec, PayloadSizesAtTheLimits)
{
    const std::optional<QByteArray> largest = encodeFrame(QByteArray(maxFramePayload, 'x'));
    ASSERT_TRUE(largest);
    // 1,048,576 is 0x100000, padded here to eight hex digits.
    EXPECT_EQ(largest->left(4).toHex(), "00100000");
    EXPECT_EQ(largest->size(), maxFramePayload + 4);
    // The length 2 comes first, then 7b and 7d for the two braces.
    EXPECT_EQ(encodeFrame("{}")->toHex(), "000000027b7d");
    EXPECT_FALSE(encodeFrame(QByteArray(maxFramePayload + 1, 'x')));
    EXPECT_FALSE(encodeFrame(QByteArray()));

    EXPECT_EQ(decodeFrameHeader(QByteArray::fromHex("00100000")), 1'048'576u);
    EXPECT_EQ(decodeFrameHeader(QByteArray::fromHex("00000001")), 1u);
    EXPECT_FALSE(decodeFrameHeader(QByteArray::fromHex("00000000")));
    // One above the limit; the line after it has a header of three bytes instead of four.
    EXPECT_FALSE(decodeFrameHeader(QByteArray::fromHex("00100001")));
    EXPECT_FALSE(decodeFrameHeader(QByteArray::fromHex("000001")));
}

TEST(HelperFrameCodec, ReadingAFrameFromAPipe)
{
    struct Case {
        const char *name;
        QByteArray written;
        // Decides between two outcomes when bytes are missing: a closed write end gives `closed`,
        // an open one leaves the reader waiting until `timedOut`.
        bool closeAfter;
        WireStatus status;
        QByteArray payload;
    };
    const QList<Case> cases{
        {"whole frame", header(3) + "abc", false, WireStatus::ok, "abc"},
        {"two frames, the first is read", header(1) + "a" + header(1) + "b", false, WireStatus::ok, "a"},
        {"output ends after two header bytes", QByteArray::fromHex("0000"), true, WireStatus::closed, {}},
        {"output ends inside the payload", header(5) + "ab", true, WireStatus::closed, {}},
        {"zero length", header(0) + "abc", false, WireStatus::malformed, {}},
        {"one byte over the limit", header(1'048'577), false, WireStatus::malformed, {}},
        {"nothing arrives", {}, false, WireStatus::timedOut, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        if (!c.written.isEmpty()) {
            pipe.put(c.written);
        }
        if (c.closeAfter) {
            pipe.closeWrite();
        }
        // Only the case where nothing arrives uses up the 30 ms; the others end as soon as their
        // bytes or the end of the stream are seen.
        const WireRead read = readFrame(pipe.fds[0], QDeadlineTimer(30ms));
        EXPECT_EQ(read.status, c.status);
        // For the frame cut inside its payload this also shows that the "ab" already read is
        // dropped.
        EXPECT_EQ(read.bytes, c.payload);
    }
}

TEST(HelperFrameCodec, AMalformedHeaderLeavesThePayloadUnread)
{
    Pipe pipe;
    pipe.put(header(0) + "rest");
    EXPECT_EQ(readFrame(pipe.fds[0], QDeadlineTimer(1s)).status, WireStatus::malformed);
    // Reading the four bytes straight after the refused header shows that readFrame took nothing
    // beyond it.
    EXPECT_EQ(readExactly(pipe.fds[0], 4, QDeadlineTimer(1s)).bytes, "rest");
}

TEST(HelperFrameCodec, WritingToAReaderThatIsGoneFailsWithoutEndingTheProcess)
{
    // With the default action a SIGPIPE would end this test program.
    struct sigaction previous {};
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaults, &previous);

    Pipe pipe;
    // With the read end gone, the next write raises SIGPIPE and fails with EPIPE.
    pipe.closeRead();
    EXPECT_EQ(writeFrame(pipe.fds[1], "{}", QDeadlineTimer(1s)), WireStatus::closed);

    SocketPair sockets;
    ::close(sockets.fds[1]);
    // Keeps the destructor from closing the number again, which may by then belong to another
    // descriptor.
    sockets.fds[1] = -1;
    QCborMap message;
    message.insert(socket_keys::operation, QStringLiteral("health"));
    EXPECT_EQ(sendSocketMessage(sockets.fds[0], message, QDeadlineTimer(1s)), WireStatus::closed);

    // The thread's mask is as it was: SIGPIPE is not left blocked.
    sigset_t mask;
    // With no new set given, the call just reports the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
    sigset_t pending;
    sigpending(&pending);
    // A signal still pending here would mean that the guard restored the mask without taking the
    // SIGPIPE its write had raised.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(HelperFrameCodec, AWriteIntoAFullPipeEndsAtTheDeadline)
{
    // The read end stays open on purpose: without it the write would end as `closed` instead of
    // running into the deadline.
    Pipe pipe;
    ::fcntl(pipe.fds[1], F_SETFL, O_NONBLOCK);
    // Far more than a pipe buffers, and nobody reads.
    EXPECT_EQ(writeFrame(pipe.fds[1], QByteArray(maxFramePayload, 'x'), QDeadlineTimer(30ms)), WireStatus::timedOut);
}

TEST(HelperSocketMessages, DictionariesRoundTripAcrossASocket)
{
    QCborMap reply;
    reply.insert(socket_keys::ok, true);
    reply.insert(socket_keys::protocolVersion, 1);
    reply.insert(socket_keys::helperEndpointIdentity, QString(64, u'a'));
    // A payload of the full frame limit makes the whole message larger than `maxFramePayload`, so
    // it gets through only because messages use their own limit.
    reply.insert(socket_keys::payload, QByteArray(maxFramePayload, 'p'));

    SocketPair sockets;
    // The message is larger than a socket normally buffers, so it has to be sent while the other
    // end is being read; on one thread the send would wait for a reader that never starts.
    std::thread sender([&] { EXPECT_EQ(sendSocketMessage(sockets.fds[0], reply, QDeadlineTimer(5s)), WireStatus::ok); });
    const SocketMessageRead read = receiveSocketMessage(sockets.fds[1], QDeadlineTimer(5s));
    sender.join();
    ASSERT_EQ(read.status, WireStatus::ok);
    EXPECT_EQ(read.dictionary, reply);

    const std::optional<PeerCredentials> peer = socketPeerCredentials(sockets.fds[1]);
    ASSERT_TRUE(peer);
    // Both ends of the pair were made by this process, so the peer is the test itself.
    EXPECT_EQ(peer->processIdentifier, ::getpid());
    EXPECT_EQ(peer->userIdentifier, ::geteuid());
}

TEST(HelperSocketMessages, OnlyFlatDictionariesAreMessages)
{
    QCborMap good;
    good.insert(socket_keys::operation, QStringLiteral("prepareInstall"));
    good.insert(socket_keys::payload, QByteArray("{}"));
    // The base the altered maps start from is accepted, so their refusal comes from the one entry
    // added to each.
    ASSERT_TRUE(decodeSocketMessage(encodeSocketMessage(good)));

    QCborMap nested = good;
    nested.insert(QStringLiteral("inner"), QCborMap());
    QCborMap real = good;
    // A floating-point value is refused even when it is a whole number: 1.0 is stored as a double,
    // and isInteger is false for it.
    real.insert(QStringLiteral("version"), 1.0);
    QCborMap integerKey;
    integerKey.insert(1, QStringLiteral("x"));
    QCborMap listValue = good;
    listValue.insert(QStringLiteral("list"), QCborArray{1});
    // The same key twice, written by hand: map of 2 entries, "a": 1, "a": 2.
    const QByteArray duplicate = QByteArray::fromHex("a2616101616102");

    // Each entry breaks one rule of decodeSocketMessage: the kind of a value, the kind of a key,
    // repeated keys, the exact length, or the map at the top.
    const QList<std::pair<const char *, QByteArray>> refused{
        {"nested dictionary", encodeSocketMessage(nested)},
        {"real number", encodeSocketMessage(real)},
        {"integer key", encodeSocketMessage(integerKey)},
        {"list value", encodeSocketMessage(listValue)},
        {"duplicate key", duplicate},
        {"trailing bytes", encodeSocketMessage(good) + "x"},
        {"cut short", encodeSocketMessage(good).chopped(1)},
        {"not a dictionary", QCborValue(QStringLiteral("health")).toCbor()},
        {"nothing", QByteArray()},
    };
    for (const auto &[name, bytes] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decodeSocketMessage(bytes));
    }

    SocketPair sockets;
    // The frame itself is valid, so the refusal must come from decoding. Its first byte, "n" or
    // 0x6e, announces a text of 14 bytes, and only 7 follow.
    ASSERT_EQ(writeFrame(sockets.fds[0], "not cbor", QDeadlineTimer(1s), maxSocketMessage), WireStatus::ok);
    EXPECT_EQ(receiveSocketMessage(sockets.fds[1], QDeadlineTimer(1s)).status, WireStatus::malformed);
}

// Gives each test a private temporary folder to use as runtime folder, and undoes its change to
// the environment. Tests set XDG_RUNTIME_DIR themselves; until then the value from outside
// applies.
class HelperSocketPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _saved = qgetenv("XDG_RUNTIME_DIR");
        // Asked separately because qgetenv gives an empty array both for an empty variable and for
        // one that is not set, and TearDown has to restore the right one.
        _hadValue = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        ASSERT_TRUE(runtime.isValid());
        ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    }
    void TearDown() override
    {
        if (_hadValue) {
            qputenv("XDG_RUNTIME_DIR", _saved);
        } else {
            qunsetenv("XDG_RUNTIME_DIR");
        }
    }

    // Removes the folder with the sockets in it when the test object goes.
    QTemporaryDir runtime;
    QString fallback = QStringLiteral("/tmp/quorvane-%1/quorvane").arg(::geteuid());

private:
    QByteArray _saved;
    bool _hadValue = false;
};

TEST_F(HelperSocketPathTest, TheRuntimeFolderWhenItIsPrivateElseTheFallback)
{
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    EXPECT_EQ(helperSocketPath(u"com.quorvane.install-helper"),
              runtime.path() + "/quorvane/com.quorvane.install-helper.sock");

    ::chmod(QFile::encodeName(runtime.path()).constData(), 0777);
    // Others may now write the folder, so it no longer counts as private and the fallback is
    // named. Nothing is created by asking.
    EXPECT_EQ(helperSocketDirectory(), fallback);
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);

    qputenv("XDG_RUNTIME_DIR", "relative/folder");
    EXPECT_EQ(helperSocketDirectory(), fallback);
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(helperSocketDirectory(), fallback);
}

TEST_F(HelperSocketPathTest, IdentifiersThatCannotBeAFileNameGetNoPath)
{
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // Covers the empty name, path separators, misplaced dots, a space, a letter outside ASCII, and
    // 129 characters, one more than allowed.
    for (const QString &id : {QStringLiteral(""), QStringLiteral("../x"), QStringLiteral("a/b"), QStringLiteral(".a"),
                              QStringLiteral("a."), QStringLiteral("a..b"), QStringLiteral("a b"), QStringLiteral("é"),
                              QString(129, u'a')}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_FALSE(helperSocketPath(id));
    }
    // Allowed as a name, but too long for a socket address.
    EXPECT_FALSE(helperSocketPath(QString(120, u'a')));
    // The same folder with a short name gives a path, so the refusals above come from the
    // identifiers alone.
    EXPECT_TRUE(helperSocketPath(u"a"));
}

TEST_F(HelperSocketPathTest, ListeningAndConnecting)
{
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString path = *helperSocketPath(u"com.quorvane.test");
    // helperSocketPath only names the path; neither the folder nor the socket exists yet, so
    // connecting fails at once.
    EXPECT_EQ(connectHelperSocket(path, QDeadlineTimer(100ms)), -1);

    const int listener = listenHelperSocket(path);
    ASSERT_GE(listener, 0);
    struct stat status {};
    ::stat(QFile::encodeName(runtime.path() + "/quorvane").constData(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // The kernel completes the connection into the listener's backlog, so the client can connect
    // before accept is called and one thread is enough.
    const int client = connectHelperSocket(path, QDeadlineTimer(1s));
    ASSERT_GE(client, 0);
    const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    EXPECT_EQ(socketPeerCredentials(served)->processIdentifier, ::getpid());
    ::close(served);
    ::close(client);
    ::close(listener);

    // A stale socket is replaced; a regular file at the path is not touched.
    const int again = listenHelperSocket(path);
    // Closing the first listener left its socket file behind, so this bind succeeds only because
    // the old name is removed.
    EXPECT_GE(again, 0);
    ::close(again);
    ::unlink(QFile::encodeName(path).constData());
    // The socket was unlinked just above, so a regular file can take its name.
    QFile plain(path);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_EQ(listenHelperSocket(path), -1);
    // The refusal has to come before the unlink, which the file's survival shows.
    EXPECT_TRUE(QFile::exists(path));
}

// A runtime folder deep below a long $TMPDIR: its sockets' paths are longer than a socket
// address holds, and the helper is still served there, in that folder.
TEST_F(HelperSocketPathTest, ARuntimeFolderTooLongForASocketAddressStillServes)
{
    // The 100 letters alone nearly fill an address. With "/quorvane/" and the 32-byte socket name,
    // 143 bytes follow the temporary folder's own path.
    const QString deep = runtime.path() + u'/' + QString(100, u'd');
    ASSERT_TRUE(QDir().mkdir(deep));
    ::chmod(QFile::encodeName(deep).constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(deep));
    const std::optional<QString> path = helperSocketPath(u"com.quorvane.install-helper");
    ASSERT_EQ(path, deep + "/quorvane/com.quorvane.install-helper.sock");
    // Makes sure the route through the open folder is the one tested; a path that fits would be
    // used directly.
    ASSERT_GT(QFile::encodeName(*path).size(), qsizetype(sizeof(sockaddr_un::sun_path)));

    const int listener = listenHelperSocket(*path);
    ASSERT_GE(listener, 0);
    struct stat status {};
    // Looks at the full path, which lstat can take though a socket address cannot: the socket must
    // lie in the real folder.
    ASSERT_EQ(::lstat(QFile::encodeName(*path).constData(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The client opens the folder for itself, so its address may hold another descriptor number
    // than the listener's and still reach the same socket.
    const int client = connectHelperSocket(*path, QDeadlineTimer(1s));
    ASSERT_GE(client, 0);
    const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    EXPECT_EQ(socketPeerCredentials(served)->processIdentifier, ::getpid());
    ::close(served);
    ::close(client);
    ::close(listener);

    // Nobody listens once the listener is gone; its stale socket is replaced.
    EXPECT_EQ(connectHelperSocket(*path, QDeadlineTimer(100ms)), -1);
    const int again = listenHelperSocket(*path);
    // Replacing works on the full path, while the bind goes through the folder; both must mean the
    // same file.
    EXPECT_GE(again, 0);
    ::close(again);
    // A name too long even through its folder gets no path.
    EXPECT_FALSE(helperSocketPath(QString(100, u'a')));
}

// Root's daemon listens in root's own folder; a socket anywhere another user could have
// put it is not root's daemon, whoever owns the file.
TEST_F(HelperSocketPathTest, RootsSocketLiesInAFolderOnlyRootWrites)
{
    // One per requesting user.
    EXPECT_EQ(privilegedHelperSocketPath(u"com.quorvane.install-helper", 1000),
              "/run/quorvane-install-helper/com.quorvane.install-helper.1000.sock");
    // The user's number is part of the file name, so two users of one service get different
    // sockets.
    EXPECT_NE(privilegedHelperSocketPath(u"com.quorvane.install-helper", 1000),
              privilegedHelperSocketPath(u"com.quorvane.install-helper", 1001));
    // The same identifier rule applies here as for a user's own socket.
    EXPECT_FALSE(privilegedHelperSocketPath(u"../x", 1000));

    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString path = *helperSocketPath(u"com.quorvane.test");
    const int listener = listenHelperSocket(path);
    ASSERT_GE(listener, 0);
    // Below /tmp, which every user writes: never root's alone, even for root.
    EXPECT_FALSE(isRootOnlySocket(path));
    // A directory is refused by its kind, before its folders matter.
    EXPECT_FALSE(isRootOnlySocket(runtime.path()));
    // Not by a user, and not by root in a folder below one that others write.
    EXPECT_EQ(listenPrivilegedHelperSocket(runtime.path() + "/quorvane/root.sock", ::getuid()), -1);
    // The refusal comes before the bind, so no socket file is left. An ordinary user is stopped by
    // the check for root, and root by the folder chain.
    EXPECT_FALSE(QFile::exists(runtime.path() + "/quorvane/root.sock"));
    ::close(listener);
}

#include "runtime/async/stream.h"
#include "runtime/channels/method_channel.h"
#include "testkit/testkit.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

using namespace qv;
using qv::test::runTask;

namespace {

QCborMap nestedMap()
{
    QCborMap inner;
    inner.insert(QStringLiteral("z"), 1);
    inner.insert(QStringLiteral("a"), 2);
    QCborMap outer;
    outer.insert(QStringLiteral("second"), inner);
    outer.insert(QStringLiteral("first"), QCborArray{1, 2.5, QStringLiteral("x")});
    return outer;
}

} // namespace

TEST(MessageCodec, EveryValueTypeRoundTrips)
{
    const std::vector<QCborValue> cases = {
        QCborValue(nullptr),
        QCborValue(true),
        QCborValue(false),
        QCborValue(qint64(3)),
        QCborValue(3.0),
        QCborValue(std::numeric_limits<qint64>::min()),
        QCborValue(std::numeric_limits<qint64>::max()),
        QCborValue(-0.5),
        QCborValue(QStringLiteral("grüezi \U0001F600")),
        QCborValue(QString()),
        QCborValue(QByteArray("\x00\x01\xff", 3)),
        QCborValue(QCborArray{}),
        QCborValue(QCborMap{}),
        QCborValue(nestedMap()),
    };
    for (const QCborValue &value : cases) {
        const QCborValue back = decodeMessage(encodeMessage(value));
        EXPECT_EQ(back, value) << value.toDiagnosticNotation().toStdString();
        EXPECT_EQ(back.type(), value.type()) << value.toDiagnosticNotation().toStdString();
    }
}

TEST(MessageCodec, IntegerAndDoubleStayApartAndMapsKeepInsertionOrder)
{
    EXPECT_TRUE(decodeMessage(encodeMessage(QCborValue(3))).isInteger());
    EXPECT_TRUE(decodeMessage(encodeMessage(QCborValue(3.0))).isDouble());

    const QCborMap back = decodeMessage(encodeMessage(nestedMap())).toMap();
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back.keys().at(0).toString(), "second");
    EXPECT_EQ(back.keys().at(1).toString(), "first");
    const QCborMap inner = back.value(QStringLiteral("second")).toMap();
    EXPECT_EQ(inner.keys().at(0).toString(), "z");
}

TEST(MessageCodec, RejectsForeignValuesAndMalformedBytes)
{
    EXPECT_THROW(encodeMessage(QCborValue(QCborSimpleType(99))), MessageFormatError);
    EXPECT_THROW(decodeMessage(QByteArray("\xff\xff", 2)), MessageFormatError);
    EXPECT_THROW(decodeMessage(encodeMessage(QCborValue(1)) + encodeMessage(QCborValue(2))), MessageFormatError);
    EXPECT_THROW(decodeMessage(QByteArray()), MessageFormatError);
}

TEST(MessageCodec, UndefinedTravelsAsNullAtEveryDepth)
{
    QCborMap inner;
    inner.insert(QStringLiteral("a"), QCborValue());
    const QCborValue withUndefined(QCborArray{QCborValue(), inner, QCborArray{QCborValue()}});

    QCborMap innerNull;
    innerNull.insert(QStringLiteral("a"), nullptr);
    const QCborValue expected(QCborArray{nullptr, innerNull, QCborArray{nullptr}});

    EXPECT_EQ(decodeMessage(encodeMessage(QCborValue())), QCborValue(nullptr));
    EXPECT_EQ(decodeMessage(encodeMessage(withUndefined)), expected);
    // Bytes from elsewhere that carry undefined (0xf7) decode to null as well.
    EXPECT_EQ(decodeMessage(QByteArray::fromHex("83f7a16161f781f7")), expected);
}

struct RawCase {
    const char *name;
    const char *hex;
    std::optional<QCborValue> expected; // nullopt: refused as MessageFormatError
};

void PrintTo(const RawCase &rawCase, std::ostream *out)
{
    *out << rawCase.hex;
}

class RawMessage : public ::testing::TestWithParam<RawCase> {};

INSTANTIATE_TEST_SUITE_P(
    MessageCodec, RawMessage,
    ::testing::Values(
        RawCase{"LargestInteger", "1b7fffffffffffffff", QCborValue(std::numeric_limits<qint64>::max())},
        RawCase{"TwoToThe63", "1b8000000000000000", std::nullopt},
        RawCase{"TwoToThe64MinusOne", "1bffffffffffffffff", std::nullopt},
        RawCase{"SmallestInteger", "3b7fffffffffffffff", QCborValue(std::numeric_limits<qint64>::min())},
        RawCase{"BelowSmallestInteger", "3b8000000000000000", std::nullopt},
        RawCase{"MinusTwoToThe64", "3bffffffffffffffff", std::nullopt},
        RawCase{"NestedOutOfRange", "81a161611bffffffffffffffff", std::nullopt},
        RawCase{"BigNumberTag", "c249010000000000000000", std::nullopt},
        RawCase{"HalfPrecisionDouble", "f93e00", QCborValue(1.5)},
        RawCase{"StringKeys", "a2616101616202", [] {
                    QCborMap map;
                    map.insert(QStringLiteral("a"), 1);
                    map.insert(QStringLiteral("b"), 2);
                    return QCborValue(map);
                }()},
        RawCase{"IntegerKey", "a1016178", std::nullopt},
        RawCase{"RepeatedKey", "a2616101616102", std::nullopt},
        RawCase{"RepeatedKeyDeepInside", "8181a2616101616102", std::nullopt},
        RawCase{"ChunkedKeys", "a27f6161ff017f61626163ff02", [] {
                    QCborMap map;
                    map.insert(QStringLiteral("a"), 1);
                    map.insert(QStringLiteral("bc"), 2);
                    return QCborValue(map);
                }()},
        RawCase{"InvalidUtf8Key", "a161ff01", std::nullopt},
        RawCase{"TruncatedMap", "a26161", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(RawMessage, DecodesExactlyOr64BitAndStringKeyRulesRefuseIt)
{
    const QByteArray bytes = QByteArray::fromHex(GetParam().hex);
    if (!GetParam().expected) {
        EXPECT_THROW(decodeMessage(bytes), MessageFormatError);
        return;
    }
    const QCborValue value = decodeMessage(bytes);
    EXPECT_EQ(value, *GetParam().expected) << value.toDiagnosticNotation().toStdString();
    EXPECT_EQ(value.type(), GetParam().expected->type());
}

TEST(MessageCodec, RefusesToEncodeMapsWithoutDistinctStringKeys)
{
    QCborMap integerKey;
    integerKey.insert(1, QStringLiteral("x"));
    EXPECT_THROW(encodeMessage(integerKey), MessageFormatError);
    EXPECT_THROW(encodeMessage(QCborArray{QCborArray{integerKey}}), MessageFormatError);

    // QCborValue itself keeps a repeated key it reads.
    const QCborValue repeated = QCborValue::fromCbor(QByteArray::fromHex("a2616101616102"));
    ASSERT_EQ(repeated.toMap().size(), 2);
    EXPECT_THROW(encodeMessage(repeated), MessageFormatError);
}

TEST(MessageCodec, RefusesNestingDeeperThanAnyMessageWithoutExhaustingTheStack)
{
    const int depth = 100000;
    const QByteArray bytes = QByteArray(depth, '\x81') + QByteArray(1, '\x00');
    EXPECT_THROW(decodeMessage(bytes), MessageFormatError);

    QCborValue nested(1);
    for (int i = 0; i < 1000; ++i) {
        nested = QCborArray{nested};
    }
    EXPECT_THROW(encodeMessage(nested), MessageFormatError);
}

class MethodChannelTest : public ::testing::Test {
protected:
    BinaryMessenger app;
    BinaryMessenger host;
    void SetUp() override { BinaryMessenger::link(app, host); }
};

TEST_F(MethodChannelTest, CallReachesHandlerAndReturnsItsValue)
{
    MethodChannel hostSide(QStringLiteral("quorvane/test"), host);
    hostSide.setMethodCallHandler([](MethodCall call) -> QCoro::Task<QCborValue> {
        co_return QCborArray{call.method, call.arguments};
    });
    MethodChannel appSide(QStringLiteral("quorvane/test"), app);
    // The caller keeps its own copy of a shared container value intact across calls.
    const QCborValue arguments(nestedMap());
    for (int i = 0; i < 3; ++i) {
        const QCborValue result = runTask(appSide.invokeMethod(QStringLiteral("echo"), arguments));
        EXPECT_EQ(result, QCborValue(QCborArray{QStringLiteral("echo"), arguments}));
    }
    EXPECT_EQ(arguments, QCborValue(nestedMap()));
}

TEST_F(MethodChannelTest, FailuresReachTheCaller)
{
    MethodChannel hostSide(QStringLiteral("quorvane/test"), host);
    hostSide.setMethodCallHandler([](MethodCall call) -> QCoro::Task<QCborValue> {
        if (call.method == QLatin1String("fail")) {
            QCborMap details;
            details.insert(QStringLiteral("attempt"), 2);
            throw PlatformException(QStringLiteral("no-text-field"), QStringLiteral("No focused text field."), details);
        }
        if (call.method == QLatin1String("crash")) {
            throw std::runtime_error("Something broke.");
        }
        throw MethodNotImplemented(QStringLiteral("quorvane/test"), call.method);
        co_return {};
    });
    MethodChannel appSide(QStringLiteral("quorvane/test"), app);

    try {
        runTask(appSide.invokeMethod(QStringLiteral("fail")));
        FAIL() << "expected PlatformException";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), "no-text-field");
        EXPECT_EQ(e.message(), "No focused text field.");
        EXPECT_EQ(e.details().toMap().value(QStringLiteral("attempt")).toInteger(), 2);
    }
    try {
        runTask(appSide.invokeMethod(QStringLiteral("crash")));
        FAIL() << "expected PlatformException";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), "error");
        EXPECT_EQ(e.message(), "Something broke.");
    }
    EXPECT_THROW(runTask(appSide.invokeMethod(QStringLiteral("unknown"))), MethodNotImplemented);
    EXPECT_THROW(runTask(appSide.invokeMethod(QStringLiteral("unknown"))), NotImplementedError);
}

TEST_F(MethodChannelTest, ChannelWithoutListenerFailsAsMissingHandler)
{
    MethodChannel appSide(QStringLiteral("quorvane/nobody"), app);
    EXPECT_THROW(runTask(appSide.invokeMethod(QStringLiteral("x"))), MissingHandler);
    EXPECT_THROW(runTask(appSide.invokeMethod(QStringLiteral("x"))), NotImplementedError);

    // A removed handler is gone too, and a destroyed channel takes its handler with it.
    {
        MethodChannel hostSide(QStringLiteral("quorvane/nobody"), host);
        hostSide.setMethodCallHandler([](MethodCall) -> QCoro::Task<QCborValue> { co_return 1; });
        EXPECT_TRUE(host.hasMessageHandler(QStringLiteral("quorvane/nobody")));
    }
    EXPECT_FALSE(host.hasMessageHandler(QStringLiteral("quorvane/nobody")));
}

TEST_F(MethodChannelTest, NothingIsDeliveredSynchronously)
{
    bool handled = false;
    MethodChannel hostSide(QStringLiteral("quorvane/test"), host);
    hostSide.setMethodCallHandler([&](MethodCall) -> QCoro::Task<QCborValue> {
        handled = true;
        co_return true;
    });
    MethodChannel appSide(QStringLiteral("quorvane/test"), app);

    bool replied = false;
    // The closure must outlive the coroutine that runs in it.
    auto caller = [&]() -> QCoro::Task<void> {
        co_await appSide.invokeMethod(QStringLiteral("x"));
        replied = true;
    };
    auto call = caller();
    EXPECT_FALSE(handled);
    EXPECT_FALSE(replied);
    EXPECT_TRUE(qv::test::pumpUntil([&] { return replied; }));
    EXPECT_TRUE(handled);
}

TEST_F(MethodChannelTest, MessageChannelCarriesPlainValues)
{
    MessageChannel hostSide(QStringLiteral("quorvane/messages"), host);
    hostSide.setMessageHandler([](QCborValue value) -> QCoro::Task<QCborValue> { co_return value.toInteger() + 1; });
    MessageChannel appSide(QStringLiteral("quorvane/messages"), app);
    EXPECT_EQ(runTask(appSide.send(41)).toInteger(), 42);
    MessageChannel unheard(QStringLiteral("quorvane/unheard"), app);
    EXPECT_THROW(runTask(unheard.send(1)), MissingHandler);
}

TEST_F(MethodChannelTest, AMessageHandlersFailureReachesTheSenderAsANewChannelFailure)
{
    struct HandlerFault : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    std::exception_ptr thrown;
    MessageChannel hostSide(QStringLiteral("quorvane/messages"), host);
    hostSide.setMessageHandler([&](QCborValue value) -> QCoro::Task<QCborValue> {
        if (value.toInteger() == 1) {
            throw HandlerFault("The handler broke.");
        }
        QCborMap details;
        details.insert(QStringLiteral("attempt"), 2);
        thrown = std::make_exception_ptr(PlatformException(QStringLiteral("busy"), QStringLiteral("Try later."), details));
        std::rethrow_exception(thrown);
        co_return {};
    });
    MessageChannel appSide(QStringLiteral("quorvane/messages"), app);

    try {
        runTask(appSide.send(1));
        FAIL() << "expected a failure";
    } catch (const HandlerFault &) {
        FAIL() << "the handler's own exception reached the sender";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), "error");
        EXPECT_EQ(e.message(), "The handler broke.");
    }
    try {
        runTask(appSide.send(2));
        FAIL() << "expected a failure";
    } catch (const PlatformException &e) {
        EXPECT_NE(std::current_exception(), thrown) << "the sender got the handler's own object";
        EXPECT_EQ(e.code(), "busy");
        EXPECT_EQ(e.message(), "Try later.");
        EXPECT_EQ(e.details().toMap().value(QStringLiteral("attempt")).toInteger(), 2);
    }
}

class FailureBeforeSending : public MethodChannelTest, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(MethodChannelTest, FailureBeforeSending,
                         ::testing::Values("UnencodableArguments", "UnencodableMessage", "MessengerGone"),
                         [](const auto &info) { return info.param; });

TEST_P(FailureBeforeSending, ArrivesOnALaterTurnLikeAnAnswer)
{
    MethodChannel hostSide(QStringLiteral("quorvane/test"), host);
    hostSide.setMethodCallHandler([](MethodCall) -> QCoro::Task<QCborValue> { co_return 1; });
    MessageChannel messages(QStringLiteral("quorvane/test"), app);
    MethodChannel methods(QStringLiteral("quorvane/test"), app);
    auto gone = std::make_unique<BinaryMessenger>();
    MethodChannel orphan(QStringLiteral("quorvane/test"), *gone);
    gone.reset();
    const QCborValue foreign(QCborSimpleType(99));

    const std::string &kind = GetParam();
    auto call = kind == "UnencodableArguments" ? methods.invokeMethod(QStringLiteral("x"), foreign)
              : kind == "UnencodableMessage"   ? messages.send(foreign)
                                               : orphan.invokeMethod(QStringLiteral("x"));
    EXPECT_FALSE(call.isReady());
    if (kind == "MessengerGone") {
        EXPECT_THROW(runTask(std::move(call)), MissingHandler);
    } else {
        EXPECT_THROW(runTask(std::move(call)), MessageFormatError);
    }
}

namespace {

// Owns its channels and keeps what they answer, as feature objects do.
struct ChannelOwner {
    explicit ChannelOwner(BinaryMessenger &messenger)
        : methods(QStringLiteral("quorvane/slow_method"), messenger)
        , messages(QStringLiteral("quorvane/slow_message"), messenger)
    {
    }
    MethodChannel methods;
    MessageChannel messages;
    qint64 answer = 0;

    QCoro::Task<void> askByMethod() { answer = (co_await methods.invokeMethod(QStringLiteral("x"))).toInteger(); }
    QCoro::Task<void> askByMessage() { answer = (co_await messages.send(1)).toInteger(); }
};

} // namespace

class DestroyedWhilePending : public MethodChannelTest, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(MethodChannelTest, DestroyedWhilePending, ::testing::Values("MethodChannel", "MessageChannel"),
                         [](const auto &info) { return info.param; });

TEST_P(DestroyedWhilePending, EndsTheCallWithChannelClosedAndNeverResumesIntoTheObject)
{
    // The other side answers only when the test opens the gate.
    auto gate = StreamController<int>::broadcast();
    int answered = 0;
    MethodChannel methodSide(QStringLiteral("quorvane/slow_method"), host);
    methodSide.setMethodCallHandler([&](MethodCall) -> QCoro::Task<QCborValue> {
        const Stream<int> opened = gate.stream();
        co_await opened.first();
        ++answered;
        co_return 42;
    });
    MessageChannel messageSide(QStringLiteral("quorvane/slow_message"), host);
    messageSide.setMessageHandler([&](QCborValue) -> QCoro::Task<QCborValue> {
        const Stream<int> opened = gate.stream();
        co_await opened.first();
        ++answered;
        co_return 42;
    });

    auto owner = std::make_unique<ChannelOwner>(app);
    auto call = GetParam() == "MethodChannel" ? owner->askByMethod() : owner->askByMessage();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return gate.hasListener(); }));
    owner.reset();
    // The call ends without waiting for the answer...
    EXPECT_THROW(runTask(std::move(call)), ChannelClosed);
    EXPECT_EQ(answered, 0);
    // ...which, when it comes, is dropped without touching the destroyed owner.
    gate.add(0);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return answered == 1; }));
    qv::test::pumpPending();
}

TEST_F(MethodChannelTest, ACallWhoseMessengerGoesEndsWithChannelClosed)
{
    // The caller's instance ends (its messenger goes) while the other side still works
    // on the answer: the call ends instead of waiting for an answer nobody can take.
    auto gate = StreamController<int>::broadcast();
    int answered = 0;
    auto callerEnd = std::make_unique<BinaryMessenger>();
    BinaryMessenger answeringEnd;
    BinaryMessenger::link(*callerEnd, answeringEnd);
    MethodChannel answering(QStringLiteral("quorvane/slow_method"), answeringEnd);
    answering.setMethodCallHandler([&](MethodCall) -> QCoro::Task<QCborValue> {
        const Stream<int> opened = gate.stream();
        co_await opened.first();
        ++answered;
        co_return 42;
    });
    MethodChannel asking(QStringLiteral("quorvane/slow_method"), *callerEnd);
    auto call = asking.invokeMethod(QStringLiteral("x"));
    ASSERT_TRUE(qv::test::pumpUntil([&] { return gate.hasListener(); }));

    callerEnd.reset();
    EXPECT_THROW(runTask(std::move(call)), ChannelClosed);
    gate.add(0);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return answered == 1; }));
    qv::test::pumpPending();
}

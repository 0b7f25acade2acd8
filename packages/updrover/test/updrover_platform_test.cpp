#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/src/core/update_errors.h"
#include "packages/updrover/updrover_platform.h"
#include "runtime/channels/binary_messenger.h"
#include "runtime/channels/method_channel.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>

#include <functional>

namespace qv::updrover {
namespace {

using namespace std::chrono_literals;

const QString transaction = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// The app's end of the messenger and a native end whose "updrover" handler a test
// scripts; every call the native end received is kept.
class UpdroverPlatformTest : public ::testing::Test {
protected:
    UpdroverPlatformTest()
    {
        BinaryMessenger::link(app, host);
        native.setMethodCallHandler([this](MethodCall call) -> QCoro::Task<QCborValue> {
            calls.append(call);
            co_return answer(call);
        });
    }

    // "ok", or the failure as "{kind}: {message}".
    template <typename Start>
    static QString failureOf(Start &&start)
    {
        try {
            qv::test::runTask(start(), 5s);
            return QStringLiteral("ok");
        } catch (const UpdateArgumentError &error) {
            return "argument: " + error.description();
        } catch (const UpdateFormatError &error) {
            return "format: " + error.message();
        } catch (const UpdateStateError &error) {
            return "state: " + error.message();
        } catch (const PlatformException &error) {
            return "platform: " + error.code() + ", " + error.message();
        }
    }

    static QCborMap status(QCborValue state, QCborValue resultCode, const QString &id = transaction)
    {
        return QCborMap{{QStringLiteral("transactionId"), id},
                        {QStringLiteral("state"), state},
                        {QStringLiteral("resultCode"), resultCode}};
    }

    BinaryMessenger app;
    BinaryMessenger host;
    MethodChannel native{QStringLiteral("updrover"), host};
    std::function<QCborValue(const MethodCall &)> answer = [](const MethodCall &) { return QCborValue(); };
    QList<MethodCall> calls;
    std::shared_ptr<MethodChannelUpdrover> platform = MethodChannelUpdrover::create(app);
};

TEST_F(UpdroverPlatformTest, ParsesStatusMapsByIndexOrName)
{
    using State = NativeInstallTransactionState;
    using Code = NativeInstallTransactionResultCode;
    const struct {
        const char *name;
        QCborMap map;
        // The parsed state and result code as text forms, or the failure.
        QString parsed;
    } cases[] = {
        {"an index and a name", status(3, QStringLiteral("succeeded")),
         "NativeInstallTransactionState.completed NativeInstallTransactionResultCode.succeeded"},
        {"a name and an index", status(QStringLiteral("manualActionRequired"), 8),
         "NativeInstallTransactionState.manualActionRequired NativeInstallTransactionResultCode.relaunchFailure"},
        {"the first members", status(0, 0),
         "NativeInstallTransactionState.unknown NativeInstallTransactionResultCode.none"},
        {"a state past the last", status(8, 0), "format: Native helper status has an invalid state."},
        {"a negative state", status(-1, 0), "format: Native helper status has an invalid state."},
        {"a state as a fraction", status(3.0, 0), "format: Native helper status has an invalid state."},
        {"a state name in other letter case", status(QStringLiteral("Completed"), 0),
         "format: Native helper status has an invalid state."},
        {"a state of the text form", status(QStringLiteral("NativeInstallTransactionState.completed"), 0),
         "format: Native helper status has an invalid state."},
        {"no state", QCborMap{{QStringLiteral("transactionId"), transaction}, {QStringLiteral("resultCode"), 0}},
         "format: Native helper status has an invalid state."},
        {"a result code past the last", status(1, 9), "format: Native helper status has an invalid result code."},
        {"a result code that is a boolean", status(1, true), "format: Native helper status has an invalid result code."},
        {"an unknown result name", status(1, QStringLiteral("failed")),
         "format: Native helper status has an invalid result code."},
        {"an empty transaction id", status(1, 1, QString()), "format: Native helper status is missing transactionId."},
        {"a transaction id that is a number",
         QCborMap{{QStringLiteral("transactionId"), 7}, {QStringLiteral("state"), 1}, {QStringLiteral("resultCode"), 1}},
         "format: Native helper status is missing transactionId."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString parsed;
        try {
            const auto read = NativeInstallTransactionStatus::fromChannel(c.map);
            parsed = shared::enumTextForm(read.state) + u' ' + shared::enumTextForm(read.resultCode);
        } catch (const UpdateFormatError &error) {
            parsed = "format: " + error.message();
        }
        EXPECT_EQ(parsed, c.parsed);
    }

    // The texts are the strings given, else empty, never absent.
    QCborMap full = status(1, 1);
    full.insert(QStringLiteral("detail"), QStringLiteral("ready"));
    full.insert(QStringLiteral("responseDigestSha256"), QString(64, u'a'));
    full.insert(QStringLiteral("helperEndpointIdentitySha256"), 5);
    const auto read = NativeInstallTransactionStatus::fromChannel(full);
    EXPECT_EQ(read, (NativeInstallTransactionStatus{transaction, State::prepared, Code::accepted, "ready",
                                                    QString(64, u'a'), QString()}));
    EXPECT_TRUE(NativeInstallTransactionStatus::fromChannel(status(1, 1)).detail.isEmpty());
}

TEST_F(UpdroverPlatformTest, TransactionCallsSendTheIdAndHoldTheReplyToIt)
{
    const struct {
        const char *name;
        std::function<QCborValue(const MethodCall &)> answer;
        QString transactionId;
        QString outcome;
        int sent;
    } cases[] = {
        {"a status of the transaction", [](const MethodCall &) { return QCborValue(status(2, 1)); }, transaction,
         "ok", 1},
        {"no status", [](const MethodCall &) { return QCborValue(); }, transaction,
         "state: Native helper returned no transaction status.", 1},
        {"a status of another transaction",
         [](const MethodCall &) { return QCborValue(status(2, 1, QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7"))); },
         transaction, "format: Native helper changed the transaction binding.", 1},
        {"a reply that is no map", [](const MethodCall &) { return QCborValue(QStringLiteral("done")); }, transaction,
         "format: Native helper status must be a map.", 1},
        {"a broken status", [](const MethodCall &) { return QCborValue(status(9, 1)); }, transaction,
         "format: Native helper status has an invalid state.", 1},
        {"a platform error",
         [](const MethodCall &) -> QCborValue {
             throw PlatformException(QStringLiteral("InvalidArguments"), QStringLiteral("transactionId must be a string."));
         },
         transaction, "platform: InvalidArguments, transactionId must be a string.", 1},
        {"an empty id", [](const MethodCall &) { return QCborValue(status(2, 1)); }, QString(),
         "argument: Invalid argument (transactionId): must not be empty", 0},
    };
    for (const char *method : {"queryInstallTransaction", "recoverPendingInstallTransaction"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(method) + ": " + c.name);
            calls.clear();
            answer = c.answer;
            const QString id = c.transactionId;
            const QString outcome = failureOf([&] {
                return QLatin1StringView(method) == u"queryInstallTransaction" ? platform->queryInstallTransaction(id)
                                                                               : platform->recoverPendingInstallTransaction(id);
            });
            EXPECT_EQ(outcome, c.outcome);
            ASSERT_EQ(calls.size(), c.sent);
            if (c.sent) {
                EXPECT_EQ(calls.first().method, QLatin1StringView(method));
                EXPECT_EQ(calls.first().arguments, QCborValue(QCborMap{{QStringLiteral("transactionId"), id}}));
            }
        }
    }

    // The recovery capability calls the same two methods.
    answer = [](const MethodCall &) { return QCborValue(status(QStringLiteral("rolledBack"), 7)); };
    calls.clear();
    const auto recovery = platform->nativeInstallRecovery();
    const auto queried = qv::test::runTask(recovery->queryInstallTransaction(transaction));
    const auto recovered = qv::test::runTask(recovery->recoverPendingInstallTransaction(transaction));
    EXPECT_EQ(recovered.state, NativeInstallTransactionState::rolledBack);
    EXPECT_EQ(queried.resultCode, NativeInstallTransactionResultCode::recoveryRequired);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].method, "queryInstallTransaction");
    EXPECT_EQ(calls[1].method, "recoverPendingInstallTransaction");
}

TEST_F(UpdroverPlatformTest, SendsTheInstallRequestWithExactlyItsFiveStrings)
{
    answer = [](const MethodCall &) { return QCborValue(QStringLiteral("ignored")); };
    const VerifiedNativeInstallRequest request{"/stages/updrover_stage_x/Quorvane.app", "com.quorvane.app", "1.5.0", 150,
                                               "macos", "stable", QString(64, u'a'), QString(64, u'b'), transaction};
    qv::test::runTask(platform->installVerifiedUpdate(request));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].method, "installUpdate");
    EXPECT_EQ(calls[0].arguments, QCborValue(QCborMap{
                                      {QStringLiteral("stagingPath"), request.stagingPath},
                                      {QStringLiteral("expectedPackageId"), request.expectedPackageId},
                                      {QStringLiteral("expectedArtifactSha256"), request.expectedArtifactSha256},
                                      {QStringLiteral("stageProvenanceSha256"), request.stageProvenanceSha256},
                                      {QStringLiteral("transactionId"), request.transactionId},
                                  }));

    answer = [](const MethodCall &) -> QCborValue {
        throw PlatformException(QStringLiteral("PrivilegedHelperApprovalRequired"),
                                QStringLiteral("Administrator approval is required before installing this update."));
    };
    EXPECT_EQ(failureOf([&] { return platform->installVerifiedUpdate(request); }),
              "platform: PrivilegedHelperApprovalRequired, Administrator approval is required before installing this "
              "update.");
    calls.clear();
    answer = [](const MethodCall &) { return QCborValue(); };
    qv::test::runTask(platform->openMacOSBackgroundItemsSettings());
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].method, "openMacOSBackgroundItemsSettings");
}

QString versionText(const std::optional<DesktopVersionInfo> &version)
{
    if (!version) {
        return QStringLiteral("none");
    }
    return QStringLiteral("%1 build %2")
        .arg(version->versionName.value_or("-"), version->buildNumber ? QString::number(*version->buildNumber) : "-");
}

TEST_F(UpdroverPlatformTest, ReadsTheRunningVersionFromTheVersionInfoElseFromTheBuildVersion)
{
    const auto info = [](QCborValue version, QCborValue build) {
        return QCborValue(QCborMap{{QStringLiteral("version"), version}, {QStringLiteral("buildNumber"), build}});
    };
    const auto notImplemented = [](const MethodCall &call) -> QCborValue {
        throw MethodNotImplemented(QStringLiteral("updrover"), call.method);
    };
    const struct {
        const char *name;
        std::function<QCborValue(const MethodCall &)> answer;
        QString version;
    } cases[] = {
        {"version and build", [&](const MethodCall &) { return info(QStringLiteral("1.4.0"), QStringLiteral("140")); },
         "1.4.0 build 140"},
        {"a null build number", [&](const MethodCall &) { return info(QStringLiteral("1.4.0"), QCborValue()); },
         "1.4.0 build -"},
        {"no version info, a build version",
         [](const MethodCall &call) {
             return call.method == u"getCurrentVersionInfo" ? QCborValue() : QCborValue(QStringLiteral("145"));
         },
         "- build 145"},
        {"version info not implemented, a build version",
         [&](const MethodCall &call) {
             return call.method == u"getCurrentVersionInfo" ? notImplemented(call) : QCborValue(QStringLiteral("145"));
         },
         "- build 145"},
        {"nothing at all", [](const MethodCall &) { return QCborValue(); }, "none"},
        {"a blank build version",
         [](const MethodCall &call) {
             return call.method == u"getCurrentVersionInfo" ? QCborValue() : QCborValue(QStringLiteral("  "));
         },
         "none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.answer;
        EXPECT_EQ(versionText(qv::test::runTask(currentVersionInfo(app))), c.version);
    }

    // Other errors of the version info pass on; a native side without any handler on
    // the channel is the same as one that offers no version info.
    answer = [](const MethodCall &) -> QCborValue { throw PlatformException(QStringLiteral("Broken")); };
    EXPECT_EQ(failureOf([&] { return currentVersionInfo(app); }), "platform: Broken, ");
    native.setMethodCallHandler({});
    BinaryMessenger lonely;
    EXPECT_THROW(qv::test::runTask(currentVersionInfo(lonely)), MissingHandler)
        << "the build version is asked for next, and its failure passes on";
}

} // namespace
} // namespace qv::updrover

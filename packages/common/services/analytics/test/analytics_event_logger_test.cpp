#include "packages/common/services/analytics/analytics_event_logger.h"
#include "packages/common/services/analytics/firebase_sdk_analytics_service.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimeZone>
#include <QUrl>

#include <gtest/gtest.h>

namespace qv {

// An enumeration that Qt's meta-object system names.
class AnalyticsTestEnums : public QObject {
    Q_OBJECT
public:
    enum class Gesture { hold, doubleTap };
    Q_ENUM(Gesture)
};

namespace {

using qv::test::pumpUntil;

struct Logged {
    QString name;
    std::optional<AnalyticsParameters> parameters;
};

class RecordingService final : public AnalyticsService {
public:
    QCoro::Task<void> logEvent(QString name, std::optional<AnalyticsParameters> parameters) override
    {
        if (failure) {
            std::rethrow_exception(failure);
        }
        logged.push_back({std::move(name), std::move(parameters)});
        co_return;
    }
    std::vector<Logged> logged;
    std::exception_ptr failure;
};

// Collects the developer log while a test runs.
class LogCapture {
public:
    LogCapture() { _previous = qInstallMessageHandler(&LogCapture::handler); current() = this; }
    ~LogCapture()
    {
        qInstallMessageHandler(_previous);
        current() = nullptr;
    }
    QStringList lines;

private:
    static LogCapture *&current()
    {
        static LogCapture *capture = nullptr;
        return capture;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        if (current()) {
            current()->lines.append(message);
        }
    }
    QtMessageHandler _previous;
};

AnalyticsParameterValue text(const char *value)
{
    return QString::fromUtf8(value);
}

class AnalyticsEventLoggerTest : public ::testing::Test {
protected:
    const Logged &logAndWait(const QString &event, const AnalyticsInput &parameters)
    {
        const std::size_t before = service->logged.size();
        logger.logEvent(event, parameters);
        EXPECT_TRUE(pumpUntil([&] { return service->logged.size() > before; }));
        return service->logged.back();
    }

    std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
    AnalyticsEventLogger logger{QStringLiteral("DictationUseCase"), service};
};

TEST_F(AnalyticsEventLoggerTest, CleansEveryKindOfValue)
{
    const QDateTime localTime(QDate(2024, 3, 5), QTime(10, 30, 0), QTimeZone(2 * 3600));
    const DateTime written = DateTime::parse(u"2024-03-05T10:30:00.000000001+02:00");
    const auto instant = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'709'634'600'123));
    struct Case {
        const char *name;
        AnalyticsValue value;
        AnalyticsParameterValue sent;
    };
    const Case cases[] = {
        {"bool_true", true, qint64(1)},
        {"bool_false", false, qint64(0)},
        {"int", 42, qint64(42)},
        {"negative", -7L, qint64(-7)},
        {"huge_unsigned", 18'446'744'073'709'551'615ULL, text("18446744073709551615")},
        {"double", 2.5, 2.5},
        {"text", "hold", text("hold")},
        {"qstring", QStringLiteral("ä"), text("ä")},
        {"local_qdatetime", localTime, text("2024-03-05T08:30:00.000Z")},
        {"local_datetime", written, text("2024-03-05T08:30:00.000Z")},
        {"time_point", instant, text("2024-03-05T10:30:00.123Z")},
        {"catalogue_enum", LanguageEntity::fr_CH, text("fr_CH")},
        {"qt_enum", AnalyticsTestEnums::Gesture::doubleTap, text("doubleTap")},
        {"absent", std::nullopt, text("null")},
        {"optional_present", std::optional<int>(3), qint64(3)},
        {"other", AnalyticsValue(QVariant(QUrl(QStringLiteral("https://example.org/x")))), text("https://example.org/x")},
    };
    AnalyticsInput input;
    for (const Case &c : cases) {
        input.emplace_back(QString::fromLatin1(c.name), c.value);
    }
    const Logged &logged = logAndWait(QStringLiteral("dictation_started"), input);
    ASSERT_TRUE(logged.parameters);
    ASSERT_EQ(logged.parameters->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ((*logged.parameters)[i].first, QString::fromLatin1(cases[i].name)) << "order is kept";
        EXPECT_EQ((*logged.parameters)[i].second, cases[i].sent);
    }
}

TEST_F(AnalyticsEventLoggerTest, LeavesOutEmptyNamesAndSendsNoMapWithoutParameters)
{
    const Logged &withEmpty = logAndWait(QStringLiteral("text_inserted"), {{QString(), 1}, {QStringLiteral("locked"), true}});
    EXPECT_EQ(*withEmpty.parameters, (AnalyticsParameters{{QStringLiteral("locked"), qint64(1)}}));

    logger.logEvent(QStringLiteral("dictation_empty"));
    ASSERT_TRUE(pumpUntil([&] { return service->logged.size() == 2; }));
    EXPECT_EQ(service->logged.back().name, QStringLiteral("dictation_empty"));
    EXPECT_FALSE(service->logged.back().parameters) << "no parameter map at all";
}

TEST_F(AnalyticsEventLoggerTest, AFailureNeverReachesTheCaller)
{
    LogCapture log;
    service->failure = std::make_exception_ptr(Error("Upload refused."));
    int callerState = 1;
    logger.logEvent(QStringLiteral("dictation_failed"), {{QStringLiteral("stage"), "recording"}});
    callerState = 2;
    EXPECT_EQ(callerState, 2);
    ASSERT_TRUE(pumpUntil([&] { return !log.lines.filter(QStringLiteral("Analytics logEvent failed")).isEmpty(); }));
    const QString line = log.lines.filter(QStringLiteral("Analytics logEvent failed")).first();
    EXPECT_TRUE(line.startsWith(QStringLiteral("[DictationUseCase] "))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("Upload refused."))) << line.toStdString();
}

TEST_F(AnalyticsEventLoggerTest, AnEventWhileThePlatformFailedToStartOnlyLogs)
{
    LogCapture log;
    FakeClock clock;
    auto client = std::make_shared<AnalyticsClient>(clock, QString());
    auto firebase = std::make_shared<FirebaseSdkAnalyticsService>(client);
    const AnalyticsEventLogger uninitialised(QStringLiteral("VocabularyCubit"), firebase);
    EXPECT_NO_THROW(uninitialised.logEvent(QStringLiteral("vocabulary_term_added"), {{QStringLiteral("count"), 3}}));
    ASSERT_TRUE(pumpUntil([&] { return !log.lines.filter(QStringLiteral("Analytics logEvent failed")).isEmpty(); }));
    EXPECT_TRUE(log.lines.filter(QStringLiteral("Analytics logEvent failed")).first().contains(QStringLiteral("not initialised")));
    EXPECT_EQ(client->queuedEvents(), 0u);
}

// The send happens on a later turn; each case ends something before that turn comes.
TEST(AnalyticsEventLoggerSendTurn, WhatEndsBeforeTheTurnDecidesWhatIsLeft)
{
    enum class Ends { logger, service, eventLoop };
    struct Case {
        const char *name;
        Ends ends;
        bool delivered;     // the service gets the event
        bool failureLogged; // the developer log gets "Analytics logEvent failed"
    };
    const Case cases[] = {
        {"the logger goes: the event still goes out", Ends::logger, true, false},
        {"the service goes: only the log line", Ends::service, false, true},
        {"the event loop ends first (quit): nothing is sent and nothing is kept", Ends::eventLoop, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::pumpPending();
        LogCapture log;
        auto service = std::make_shared<RecordingService>();
        auto logger = std::make_unique<AnalyticsEventLogger>(QStringLiteral("DictationUseCase"), service);
        // A text the send shares while it waits for its turn.
        const QString stage = QStringLiteral("recording-%1").arg(int(c.ends));
        logger->logEvent(QStringLiteral("dictation_failed"), {{QStringLiteral("stage"), stage}});
        ASSERT_FALSE(stage.isDetached()) << "the waiting send holds the parameters";

        switch (c.ends) {
        case Ends::logger:
            logger.reset();
            break;
        case Ends::service:
            service.reset();
            break;
        case Ends::eventLoop:
            // What the event loop does with the calls still queued when it ends.
            QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
            break;
        }
        const auto failed = [&] { return !log.lines.filter(QStringLiteral("Analytics logEvent failed")).isEmpty(); };
        if (c.delivered) {
            ASSERT_TRUE(pumpUntil([&] { return !service->logged.empty(); }));
        } else if (c.failureLogged) {
            ASSERT_TRUE(pumpUntil(failed));
        } else {
            test::pumpPending();
        }
        if (service) {
            EXPECT_EQ(service->logged.size(), c.delivered ? 1u : 0u);
            service->logged.clear();
        }
        EXPECT_EQ(failed(), c.failureLogged) << log.lines.join(u'\n').toStdString();
        // Every send has ended: besides what the service took, nothing holds the event any more.
        EXPECT_TRUE(stage.isDetached());
    }
}

TEST_F(AnalyticsEventLoggerTest, ALoggerIsNamedAfterItsClass)
{
    EXPECT_EQ(AnalyticsEventLogger::forType<AnalyticsTestEnums>(service).name(), QStringLiteral("AnalyticsTestEnums"));
}

} // namespace
} // namespace qv

#include "analytics_event_logger_test.moc"

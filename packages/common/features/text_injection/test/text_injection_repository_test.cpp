#include "packages/common/features/text_injection/text_injection_repository.h"

#include "packages/common/services/analytics/analytics_service.h"
#include "runtime/channels/binary_messenger.h"
#include "runtime/channels/channel_errors.h"
#include "testkit/testkit.h"

#include <QCborArray>

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::pumpUntil;
using test::runTask;

class RecordingAnalytics final : public AnalyticsService {
public:
    QCoro::Task<void> logEvent(QString name, std::optional<AnalyticsParameters>) override
    {
        events << name;
        co_return;
    }
    QStringList events;
};

// The native end of the channel, answering as the test scripts it.
class TextInjection : public ::testing::Test {
protected:
    void SetUp() override
    {
        BinaryMessenger::link(app, host);
        native.setMethodCallHandler([this](MethodCall call) -> QCoro::Task<QCborValue> {
            calls << call.method + (call.arguments.isString() ? QStringLiteral(":") + call.arguments.toString() : QString());
            if (call.method == u"insertText" && holdInsertion) {
                Completer<void> hold = *holdInsertion;
                co_await hold.future();
            }
            if (const auto found = failures.find(call.method); found != failures.end()) {
                throw PlatformException(found->second, QStringLiteral("Refused."));
            }
            if (call.method == u"selectedText") {
                co_return selection;
            }
            if (call.method == u"textAround") {
                co_return around;
            }
            co_return QCborValue(nullptr);
        });
    }

    BinaryMessenger app;
    BinaryMessenger host;
    MethodChannel native{QString::fromLatin1(kTextInsertionChannel), host};
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    TextInjectionRepository repository{app, reporter, analytics};
    QStringList calls;
    std::map<QString, QString> failures;
    QCborValue selection{nullptr};
    QCborValue around{nullptr};
    std::optional<Completer<void>> holdInsertion;
};

TEST_F(TextInjection, AnnouncesTheExpandedTextBeforeInsertingItAndCountsTheExpansion)
{
    repository.setSnippets({TextSnippet{QStringLiteral("1"), QStringLiteral("mfg"), QStringLiteral("Mit freundlichen Grüssen")}});
    QStringList announced;
    StreamSubscription texts = repository.texts().listen([&](const QString &text) {
        announced << text;
        EXPECT_EQ(calls.size(), announced.size() - 1) << "announced after the insertion started";
    });

    runTask(repository.inject(QStringLiteral("Gruss, mfg")));
    runTask(repository.inject(QStringLiteral("Nichts zu ersetzen")));

    EXPECT_EQ(announced, (QStringList{QStringLiteral("Gruss, Mit freundlichen Grüssen"), QStringLiteral("Nichts zu ersetzen")}));
    EXPECT_EQ(calls, (QStringList{QStringLiteral("insertText:Gruss, Mit freundlichen Grüssen"),
                                  QStringLiteral("insertText:Nichts zu ersetzen")}));
    EXPECT_EQ(analytics->events, QStringList{QStringLiteral("snippet_applied")});
}

TEST_F(TextInjection, ARefusedInsertionReachesTheCallerAfterTheTextWasAnnounced)
{
    failures[QStringLiteral("insertText")] = QStringLiteral("not-read");
    QStringList announced;
    StreamSubscription texts = repository.texts().listen([&](const QString &text) { announced << text; });

    try {
        runTask(repository.inject(QStringLiteral("Befund")));
        FAIL() << "the insertion did not fail";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), QStringLiteral("not-read"));
    }
    EXPECT_EQ(announced, QStringList{QStringLiteral("Befund")});
    EXPECT_TRUE(reporter->reports.isEmpty());
}

TEST_F(TextInjection, ReadingTheSelectionWaitsForARunningInsertionButTheContextDoesNot)
{
    holdInsertion = Completer<void>();
    selection = QCborValue(QStringLiteral("markiert"));
    around = QCborArray{QStringLiteral("a b c"), QStringLiteral("d e")};
    bool inserted = false;
    std::optional<QString> selected;
    bool selectedDone = false;
    auto insert = [&]() -> QCoro::Task<void> {
        co_await repository.inject(QStringLiteral("eins"));
        inserted = true;
    };
    auto select = [&]() -> QCoro::Task<void> {
        selected = co_await repository.selectedText();
        selectedDone = true;
    };
    QCoro::Task<void> first = insert();
    QCoro::Task<void> second = select();
    const std::optional<TranscriptContext> context = runTask(repository.textAround());

    ASSERT_TRUE(context);
    EXPECT_EQ(context->before, QStringLiteral("a b c"));
    EXPECT_EQ(context->after, QStringLiteral("d e"));
    EXPECT_EQ(calls, (QStringList{QStringLiteral("insertText:eins"), QStringLiteral("textAround")}));
    EXPECT_FALSE(selectedDone);

    holdInsertion->complete();
    ASSERT_TRUE(pumpUntil([&] { return inserted && selectedDone; }));
    EXPECT_EQ(selected, QStringLiteral("markiert"));
    EXPECT_EQ(calls.last(), QStringLiteral("selectedText"));
}

TEST_F(TextInjection, AFailedInsertionDoesNotBlockTheNextCall)
{
    failures[QStringLiteral("insertText")] = QStringLiteral("no-text-field");
    selection = QCborValue(QStringLiteral("x"));
    EXPECT_THROW(runTask(repository.inject(QStringLiteral("eins"))), PlatformException);
    EXPECT_EQ(runTask(repository.selectedText()), QStringLiteral("x"));
}

TEST_F(TextInjection, UnreadableSelectionAndContextBecomeNoneAndOnlyFailuresAreReported)
{
    // Null answers: nothing selected, no field; not failures.
    EXPECT_EQ(runTask(repository.selectedText()), std::nullopt);
    EXPECT_EQ(runTask(repository.textAround()), std::nullopt);
    EXPECT_TRUE(reporter->reports.isEmpty());

    // A channel error and an answer of the wrong shape: none, one report each.
    failures[QStringLiteral("selectedText")] = QStringLiteral("copy-failed");
    around = QCborValue(42);
    EXPECT_EQ(runTask(repository.selectedText()), std::nullopt);
    EXPECT_EQ(runTask(repository.textAround()), std::nullopt);
    EXPECT_EQ(reporter->reports.size(), 2);
}

TEST_F(TextInjection, DisposeEndsTheTexts)
{
    bool done = false;
    StreamSubscription texts = repository.texts().listen([](const QString &) {}, {}, [&] { done = true; });
    runTask(repository.dispose());
    EXPECT_TRUE(done);
}

} // namespace
} // namespace qv

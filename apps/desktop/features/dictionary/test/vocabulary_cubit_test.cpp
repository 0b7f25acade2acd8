// The vocabulary holder against devcloud: the edit queue, the no-op edits, the limits,
// removals from lists that already break them, failed writes and remote changes.

#include "apps/desktop/features/dictionary/bloc/vocabulary_cubit.h"
#include "apps/desktop/features/dictionary/test/lists_test_support.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::pumpUntil;
using test::runTask;

// The holder is a member of the derived class, so it is destroyed before the back end, clock and
// observer it was built on.
class VocabularyCubitTest : public ::testing::Test, public test::ListsBackEnd {
protected:
    // Builds a new holder and waits until its load has stopped running. A failed load ends the
    // wait too, so a test that needs the list has to check it. The reference is valid until
    // `cubit` is reset or `open()` is called again.
    VocabularyCubit &open()
    {
        cubit = std::make_unique<VocabularyCubit>(laptop.repository, texts(), &observer, analytics);
        EXPECT_TRUE(pumpUntil([&] { return cubit->state().fetchStatus != AsyncCommandStatus::running; }));
        return *cubit;
    }
    // What the holder shows, as against `storedTerms()`, which asks the back end. Comparing both
    // catches an edit that reached just one side.
    QStringList shownTerms() const
    {
        QStringList terms;
        for (const Keyterm &entry : cubit->state().vocabulary) {
            terms << entry.term();
        }
        return terms;
    }
    // The match is exact, including case, and an absent term gives an empty key.
    QString keyOf(const QString &term) const
    {
        for (const Keyterm &entry : cubit->state().vocabulary) {
            if (entry.term() == term) {
                return entry.key();
            }
        }
        return {};
    }

    // Closing needs the event loop and the back end, so it happens here and not in a destructor.
    // Tests that loop over cases close and reset the holder themselves, hence the check.
    void TearDown() override
    {
        if (cubit) {
            runTask(cubit->close());
        }
    }

    std::unique_ptr<VocabularyCubit> cubit;
};

TEST_F(VocabularyCubitTest, TwoQuickAdditionsAreBothStoredInTheOrderRequested)
{
    put(Json{{"user_vocabulary", terms({"alpha"})}});
    VocabularyCubit &vocabulary = open();
    EXPECT_EQ(shownTerms(), QStringList{"alpha"});

    // The second is asked for before the first is written.
    QCoro::Task<void> first = vocabulary.addTerm(QStringLiteral("  beta "));
    QCoro::Task<void> second = vocabulary.addTerm(QStringLiteral("gamma"));
    runTask(std::move(first));
    runTask(std::move(second));

    EXPECT_EQ(storedTerms(), (QStringList{"alpha", "beta", "gamma"}));
    EXPECT_EQ(shownTerms(), (QStringList{"alpha", "beta", "gamma"}));
    EXPECT_EQ(vocabulary.state().updateStatus, AsyncCommandStatus::completed);
    const QString key = keyOf(QStringLiteral("beta"));
    // A term added through the holder gets a random UUID as its key, unlike the seeded k0.
    EXPECT_EQ(QUuid::fromString(key).version(), QUuid::Random) << key.toStdString();
    // The test does not count on the events being logged by the time the edits' tasks end, so it
    // waits for them.
    EXPECT_TRUE(pumpUntil([&] { return analytics->events.size() == 2; }));
    EXPECT_EQ(analytics->events, (QStringList{"vocabulary_term_added", "vocabulary_term_added"}));
}

TEST_F(VocabularyCubitTest, EditsThatChangeNothingWriteNothingAndShowNothing)
{
    struct Case {
        const char *name;
        std::function<QCoro::Task<void>(VocabularyCubit &, const QString &alphaKey)> edit;
    };
    // The two additions and the two updates differ in what makes them empty: a blank text, or a
    // text equal to what is there after trimming. The key "gone" stands for an entry that another
    // device has removed in the meantime.
    const std::vector<Case> cases = {
        {"blank addition", [](VocabularyCubit &c, const QString &) { return c.addTerm(QStringLiteral("   ")); }},
        {"same text and case", [](VocabularyCubit &c, const QString &) { return c.addTerm(QStringLiteral(" alpha ")); }},
        {"update to its own text", [](VocabularyCubit &c, const QString &k) { return c.updateTerm(k, QStringLiteral("alpha")); }},
        {"update to blank", [](VocabularyCubit &c, const QString &k) { return c.updateTerm(k, QStringLiteral(" ")); }},
        {"update of a removed key", [](VocabularyCubit &c, const QString &) { return c.updateTerm(QStringLiteral("gone"), QStringLiteral("x")); }},
        {"removal of a removed key", [](VocabularyCubit &c, const QString &) { return c.removeTerm(QStringLiteral("gone")); }},
    };
    put(Json{{"user_vocabulary", terms({"alpha", "beta"})}});
    VocabularyCubit &vocabulary = open();
    const QString alphaKey = keyOf(QStringLiteral("alpha"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = writes();
        int states = 0;
        // The subscription lives for one case, so the count starts at zero each time. Zero states
        // means that not even a short running state was emitted, which would make the screen
        // flicker.
        StreamSubscription counting = vocabulary.stream().listen([&](const VocabularyState &) { ++states; });
        runTask(c.edit(vocabulary, alphaKey));
        EXPECT_EQ(writes(), before);
        EXPECT_EQ(states, 0);
        // The list of events is not cleared between cases, so an event logged by one case also
        // fails the later ones.
        EXPECT_TRUE(analytics->events.isEmpty());
    }
}

TEST_F(VocabularyCubitTest, TheLimitsRefuseAnEditWithTheirMessageAndWriteNothing)
{
    struct Case {
        const char *name;
        Json record;
        QString added;
        QString message;
    };
    // Each record is built so that one rule refuses the addition. In the combined case 60 terms
    // and 45 snippets make 105, while 61 terms alone would pass the limit of 100. The 50 letters
    // are one over 49, and six words are one over five.
    const std::vector<Case> cases = {
        {"101st term", Json{{"user_vocabulary", terms(numbered(100))}}, "one more", "You can add up to 100 entries."},
        {"combined over 100", Json{{"user_vocabulary", terms(numbered(60))}, {"text_snippets", snippets([] {
             QList<std::pair<QString, QString>> list;
             for (const QString &t : numbered(45, QStringLiteral("say "))) {
                 list.append({t, QStringLiteral("text")});
             }
             return list;
         }())}},
         "one more", "Your vocabulary and text snippets can have up to 100 entries together."},
        {"duplicate by case", Json{{"user_vocabulary", terms({"Alpha"})}}, "alpha", "This word or phrase is already in your vocabulary."},
        {"50 characters", Json{{"user_vocabulary", terms({})}}, QString(50, QLatin1Char('a')), "Each entry can contain at most 49 characters."},
        {"six words", Json{{"user_vocabulary", terms({})}}, "one two three four five six", "Each entry can contain at most five words."},
        {"a bracket", Json{{"user_vocabulary", terms({})}}, "a [b]", "The following characters are not supported: < > { } [ ] \\"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(c.record);
        VocabularyCubit &vocabulary = open();
        const QStringList before = storedTerms();
        const qsizetype writesBefore = writes();
        // A refused edit still ends its task normally; the refusal is found in the state.
        runTask(vocabulary.addTerm(c.added));
        EXPECT_EQ(vocabulary.state().updateStatus, AsyncCommandStatus::error);
        EXPECT_EQ(vocabulary.state().errorMessage, c.message);
        EXPECT_EQ(writes(), writesBefore);
        EXPECT_EQ(storedTerms(), before);
        EXPECT_TRUE(analytics->events.isEmpty());
        // The holder is closed before the next record is put, so the next case opens on its own
        // record. The reset keeps `TearDown()` from closing it a second time.
        runTask(cubit->close());
        cubit.reset();
    }
}

TEST_F(VocabularyCubitTest, RemovalsAreAcceptedFromStoredListsThatBreakTheLimits)
{
    struct Case {
        const char *name;
        Json record;
    };
    QStringList withDuplicate = numbered(3);
    // Equal to "term 0" when case is ignored, which the duplicate rule does, as the limits test
    // shows with Alpha and alpha.
    withDuplicate << QStringLiteral("TERM 0");
    // The lists still break their rule after the removal: 105 terms become 104, 60 and 45 become
    // 59 and 45, which is 104 together, and the duplicate pair and the bad trigger stay. Checking
    // the limits on the result would therefore refuse these removals and leave the user unable to
    // shrink the list.
    const std::vector<Case> cases = {
        {"105 terms", Json{{"user_vocabulary", terms(numbered(105))}}},
        {"a stored duplicate", Json{{"user_vocabulary", terms(withDuplicate)}}},
        {"an invalid stored trigger", Json{{"user_vocabulary", terms(numbered(3))},
                                           {"text_snippets", snippets({{"a [b]", "text"}})}}},
        {"combined over 100", Json{{"user_vocabulary", terms(numbered(60))}, {"text_snippets", snippets([] {
             QList<std::pair<QString, QString>> list;
             for (const QString &t : numbered(45, QStringLiteral("say "))) {
                 list.append({t, QStringLiteral("text")});
             }
             return list;
         }())}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(c.record);
        VocabularyCubit &vocabulary = open();
        QStringList expected = storedTerms();
        // Index 1 is "term 1" in each case, so neither half of the duplicate pair is the one
        // removed.
        expected.removeAt(1);
        runTask(vocabulary.removeTerm(vocabulary.state().vocabulary.at(1).key()));
        EXPECT_EQ(vocabulary.state().updateStatus, AsyncCommandStatus::completed);
        EXPECT_EQ(vocabulary.state().errorMessage, std::nullopt);
        EXPECT_EQ(storedTerms(), expected);
        runTask(cubit->close());
        cubit.reset();
    }
}

TEST_F(VocabularyCubitTest, AFailedWriteKeepsTheListAndARemoteChangeClearsTheError)
{
    put(Json{{"user_vocabulary", terms({"alpha"})}});
    VocabularyCubit &vocabulary = open();
    // The phone's change below reaches the holder through this subscription, so it has to be
    // active before anything is changed remotely.
    ASSERT_TRUE(pumpUntil([&] { return backEnd.standIn.activeSubscriptions() == 1; }));

    failWrites();
    runTask(vocabulary.addTerm(QStringLiteral("beta")));
    EXPECT_EQ(vocabulary.state().updateStatus, AsyncCommandStatus::error);
    EXPECT_EQ(vocabulary.state().errorMessage,
              QStringLiteral("Failed to update Vocabulary. Please check your connection and try again."));
    // The failed term is not shown, so the list on screen still matches the store.
    EXPECT_EQ(shownTerms(), QStringList{"alpha"});
    EXPECT_FALSE(observer.errors.isEmpty());

    // A later step still runs.
    runTask(vocabulary.addTerm(QStringLiteral("gamma")));
    // Beta is missing: the failed addition is dropped, not sent again with the next edit.
    EXPECT_EQ(storedTerms(), (QStringList{"alpha", "gamma"}));

    // The successful addition of gamma has ended the first error, so a second failure is needed
    // for the remote change to have something to clear.
    failWrites();
    runTask(vocabulary.addTerm(QStringLiteral("delta")));
    ASSERT_EQ(vocabulary.state().updateStatus, AsyncCommandStatus::error);

    test::SignedInApp phone(backEnd.endpoint(), QStringLiteral("token-phone"), QStringLiteral("sub-a"), clock, reporter);
    // The phone is signed in as the same user with its own token, and it replaces the whole
    // vocabulary by one entry.
    runTask(phone.repository->updateUserVocabulary({Keyterm(QStringLiteral("p1"), QStringLiteral("from phone"))}));
    ASSERT_TRUE(pumpUntil([&] { return shownTerms() == QStringList{"from phone"}; }));
    EXPECT_EQ(vocabulary.state().updateStatus, AsyncCommandStatus::completed);
    EXPECT_EQ(vocabulary.state().errorMessage, std::nullopt);

    // Queued edits work on the list that arrived.
    runTask(vocabulary.addTerm(QStringLiteral("epsilon")));
    // Had the edit been built on the list from before the phone's change, alpha and gamma would be
    // back in the store.
    EXPECT_EQ(storedTerms(), (QStringList{"from phone", "epsilon"}));
}

TEST_F(VocabularyCubitTest, AnUpdateKeepsKeyAndPlaceAndAFailedLoadShowsItsMessage)
{
    put(Json{{"user_vocabulary", terms({"alpha", "beta", "gamma"})}});
    VocabularyCubit &vocabulary = open();
    ASSERT_TRUE(pumpUntil([&] { return backEnd.standIn.activeSubscriptions() == 1; }));
    const QString key = keyOf(QStringLiteral("beta"));
    runTask(vocabulary.updateTerm(key, QStringLiteral(" Beta two ")));
    EXPECT_EQ(storedTerms(), (QStringList{"alpha", "Beta two", "gamma"}));
    // The new text is trimmed but keeps its capital, and the entry is changed in place instead of
    // being removed and added again.
    EXPECT_EQ(keyOf(QStringLiteral("Beta two")), key);

    // The write comes back as an update event, which the repository answers with a read
    // of its own: the failure is scripted for the load only once that read has come.
    ASSERT_TRUE(pumpUntil([&] {
        const QStringList operations = backEnd.standIn.operations();
        const qsizetype written = operations.lastIndexOf(QStringLiteral("updateUserSettingsEntity"));
        // With the operations get, update, get, `written` is 1 and the read is found at 2. The
        // check for 0 is needed because a search from -1 would start at the last element and could
        // take an older read for the awaited one.
        return written >= 0 && operations.indexOf(QStringLiteral("getUserSettingsEntity"), written) > written;
    }));
    backEnd.standIn.injectFault({.kind = devcloud::GraphQLStandIn::Fault::Kind::graphQLErrors,
                                 .operation = QStringLiteral("getUserSettingsEntity")});
    runTask(vocabulary.load());
    EXPECT_EQ(vocabulary.state().fetchStatus, AsyncCommandStatus::error);
    EXPECT_EQ(vocabulary.state().errorMessage, QStringLiteral("Vocabulary could not be loaded."));
    // A failed reload leaves the last known list in the state.
    EXPECT_EQ(shownTerms(), (QStringList{"alpha", "Beta two", "gamma"}));
}

} // namespace
} // namespace qv

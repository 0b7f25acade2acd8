// The report settings and personal data state holders against devcloud: the settings
// store of a signed-in user, another client of the same user writing, and the profile
// of the devcloud sign-in.
#include "apps/desktop/features/settings/report/report_settings_cubit.h"
#include "apps/desktop/features/settings/report/user_attributes_cubit.h"
#include "apps/desktop/features/settings/test/settings_screen_support.h"
#include "tools/devcloud/sign_in_stand_in.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>

namespace qv {
namespace {

using devcloud::GraphQLStandIn;
using devcloud::IdentityStandIn;
using test::pumpUntil;
using test::runTask;

// Keeps every log line written while it lives.
class LogCapture {
public:
    // The test runner may switch debug lines off; the capture needs them.
    LogCapture()
    {
        // A filter runs for the categories that exist already as well as for later ones, so
        // categories created before the capture log their debug lines too.
        _previousFilter = QLoggingCategory::installFilter(&LogCapture::filter);
        _previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        // Qt holds one handler and one filter for the whole process, so the earlier pair has to go
        // back before the next test logs.
        qInstallMessageHandler(_previous);
        QLoggingCategory::installFilter(_previousFilter);
    }
    // Static because Qt's message handler is a plain function pointer with no room for an object.
    // The list outlives a capture and is not emptied by one, so a second capture in the same
    // process would start with the first one's lines.
    static QStringList &lines()
    {
        static QStringList all;
        return all;
    }

private:
    // The text is kept and not passed on to the previous handler, so log output is missing from
    // the console while a capture lives.
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message) { lines() << message; }
    // Only the debug level is switched on; the other levels of a category stay as they are.
    static void filter(QLoggingCategory *category) { category->setEnabled(QtDebugMsg, true); }
    QtMessageHandler _previous = nullptr;
    QLoggingCategory::CategoryFilter _previousFilter = nullptr;
};

ReportTemplate builtIn(const char *id)
{
    ReportTemplate item;
    item.templateId = QString::fromLatin1(id);
    item.displayName = QStringLiteral("Built in ") + item.templateId;
    item.isSystemTemplate = true;
    return item;
}

// A holder hears another client's writes only once the back end holds its subscriptions;
// a write before that is announced to nobody.
void untilTheBackEndHolds(test::SettingsScreens &screens, qsizetype subscriptions)
{
    // A failed ASSERT leaves only this helper, and the calling test runs on. The count has to
    // match exactly, so the number passed must cover every holder alive at that moment.
    ASSERT_TRUE(pumpUntil([&] { return screens.backEnd.standIn.activeSubscriptions() == subscriptions; }));
}

// The user settings' and the report templates' subscriptions of a report settings holder.
constexpr qsizetype kReportHolderSubscriptions = 5;

// The store, the settings and a second client of the same user.
struct ReportFixture {
    // The cubit keeps callbacks that reach back into this fixture: the clock as a raw pointer, the
    // translations through this. A test therefore declares the fixture first, so that the holder
    // is destroyed before it.
    std::unique_ptr<ReportSettingsCubit> holder()
    {
        auto api = screens.signedIn.api;
        auto userId = screens.signedIn.userId;
        FakeClock *clock = &screens.clock;
        // Held weakly, so the factory below does not prolong the reporter's life.
        std::weak_ptr<ErrorReporter> errors = screens.reporter;
        return std::make_unique<ReportSettingsCubit>(
            screens.signedIn.repository,
            [api, userId, clock, errors] {
                return std::make_unique<ReportTemplateRepository>(reportTemplateEntityService({api, clock, errors}),
                                                                  test::userIdFrom(userId), *clock, errors);
            },
            [] { return QList<ReportTemplate>{builtIn("0002"), builtIn("0003")}; },
            [this]() -> const Translations & { return screens.locale.t(); }, &screens.observer);
    }

    // The id doubles as the display name and no createdAt is set. The owner has to be sub-a, the
    // user both clients act for, or the template would belong to someone else.
    void putTemplate(const char *id, const char *status)
    {
        screens.backEnd.standIn.putRecord(GraphQLStandIn::Model::reportTemplate,
                                          Json{{"id", id}, {"owner", "sub-a"}, {"display_name", id}, {"status", status}});
    }

    // Has to stay above phone: members are built in declaration order, and phone takes its
    // endpoint, clock and reporter from here.
    test::SettingsScreens screens;
    test::SignedInApp phone{screens.backEnd.endpoint(), QStringLiteral("token-phone"), QStringLiteral("sub-a"),
                            screens.clock, screens.reporter};
};

// Only rules out loads still running. A failed load counts as settled too, so a test that needs
// success checks the status itself.
bool settled(const ReportSettingsState &state)
{
    return state.fetchUserSettingsStatus != AsyncCommandStatus::running
        && state.fetchTemplatesStatus != AsyncCommandStatus::running;
}

// Keeps the order of the list. Templates not loaded yet and an empty list both give an empty
// result.
QStringList ids(const std::optional<QList<ReportTemplate>> &templates)
{
    QStringList result;
    for (const ReportTemplate &item : templates.value_or(QList<ReportTemplate>())) {
        result << item.templateId;
    }
    return result;
}

// The same three stored templates are seen through two lists: templates takes only the completed
// one after the built-ins, while settingsTemplates also shows the one in progress and the failed
// one.
TEST(ReportSettingsCubit, ANewUserGetsTheDefaultRecordAndTheBuiltInsBeforeFinishedTemplates)
{
    ReportFixture f;
    // Must come before the holder is made, because the cubit starts fetching without a further
    // call.
    f.screens.backEnd.standIn.deleteRecord(GraphQLStandIn::Model::userSettings, QStringLiteral("sub-a"));
    f.putTemplate("done", "completed");
    f.putTemplate("busy", "processing");
    f.putTemplate("broken", "failure");
    auto holder = f.holder();
    ASSERT_TRUE(pumpUntil([&] { return settled(holder->state()); }));

    const ReportSettingsState &state = holder->state();
    EXPECT_EQ(state.fetchUserSettingsStatus, AsyncCommandStatus::completed);
    EXPECT_EQ(state.outputLanguage, LanguageEntity::de_CH);
    EXPECT_EQ(state.defaultTemplateId, QStringLiteral("0002"));
    EXPECT_EQ(state.userVocabulary, QStringList());
    EXPECT_TRUE(f.screens.backEnd.settingsRecord().has_value()) << "the default record was made";
    EXPECT_EQ(ids(state.templates), (QStringList{"0002", "0003", "done"}));
    // Only the built-ins' places are checked; the order of the custom templates, which are stored
    // without a date, is left open.
    EXPECT_EQ(ids(state.settingsTemplates).mid(0, 2), (QStringList{"0002", "0003"}));
    // Two built-ins plus done, busy and broken.
    EXPECT_EQ(ids(state.settingsTemplates).size(), 5);
    runTask(holder->close());
}

TEST(ReportSettingsCubit, AChoiceShowsAtOnceAndAFailedWriteIsAnErrorUntilTheNextSettingsEvent)
{
    ReportFixture f;
    auto holder = f.holder();
    ASSERT_TRUE(pumpUntil([&] { return settled(holder->state()); }));
    untilTheBackEndHolds(f.screens, kReportHolderSubscriptions);

    // The task is kept instead of run to its end: the coroutine has already gone as far as its
    // first suspension, which is enough for the new choice to be in the state.
    auto write = holder->updateOutputLanguage(LanguageEntity::fr_CH);
    EXPECT_EQ(holder->state().outputLanguage, LanguageEntity::fr_CH) << "before the write ends";
    runTask(std::move(write));
    ASSERT_TRUE(pumpUntil([&] { return f.screens.backEnd.settingsRecord()->value("output_language", "") == "fr_CH"; }));

    f.screens.goOffline();
    // The failure ends up in the state and does not come out of the task, so running it offline
    // needs no catch.
    runTask(holder->updateOutputLanguage(LanguageEntity::it_CH));
    EXPECT_EQ(holder->state().fetchUserSettingsStatus, AsyncCommandStatus::error);
    EXPECT_EQ(holder->state().outputLanguage, LanguageEntity::it_CH) << "the choice is not rolled back";
    EXPECT_EQ(holder->state().errorMessage,
              QStringLiteral("Failed to update Settings. Please check your connection and try again."));
    f.screens.goOnline();

    // Another client's write: its event brings the stored value back and ends the error.
    UserSettingsUpdate update;
    update.outputLanguage = LanguageEntity::en_US;
    runTask(f.phone.repository->updateUserSettings(update));
    // The event of the first write may still be on its way and end the error before it.
    ASSERT_TRUE(pumpUntil([&] { return holder->state().outputLanguage == LanguageEntity::en_US; }));
    EXPECT_EQ(holder->state().fetchUserSettingsStatus, AsyncCommandStatus::completed);
    EXPECT_TRUE(holder->state().errorMessage.has_value()) << "the last failure's text stays";
    runTask(holder->close());
}

TEST(ReportSettingsCubit, NothingIsEmittedAfterClose)
{
    ReportFixture f;
    auto holder = f.holder();
    ASSERT_TRUE(pumpUntil([&] { return settled(holder->state()); }));
    // Counting starts after the loads have settled, so their states are not part of the number
    // checked at the end.
    int states = 0;
    StreamSubscription counting = holder->stream().listen([&](const ReportSettingsState &) { ++states; });

    // Left unfinished on purpose: the holder is closed while the write is under way, and the rest
    // of the write runs afterwards with the network gone.
    auto write = holder->updateOutputLanguage(LanguageEntity::en_US);
    runTask(holder->close());
    f.screens.goOffline();
    runTask(std::move(write));
    f.screens.goOnline();
    UserSettingsUpdate update;
    update.outputLanguage = LanguageEntity::it_CH;
    runTask(f.phone.repository->updateUserSettings(update));
    f.putTemplate("late", "completed");
    f.screens.backEnd.standIn.announce(GraphQLStandIn::Model::reportTemplate, QStringLiteral("onCreate"),
                                       Json{{"id", "late"}, {"owner", "sub-a"}});
    // The fake clock moves only when told to. Half a minute gives a timer that outlived the
    // holder, such as the template store's fifteen-second reload, the chance to fire.
    f.screens.clock.advance(std::chrono::seconds(30));
    // There is no condition to wait for when nothing should happen, so pending events are simply
    // worked off before counting.
    test::pumpPending(20);
    // The one state is the en_US choice, shown before close(). The end of the write, the phone's
    // update, the announced template and the passing time add none.
    EXPECT_EQ(states, 1);
    EXPECT_TRUE(holder->isClosed());
}

TEST(ReportSettingsCubit, SettingsEventsAndFailedSavesLogFieldNamesNeverPersonalValues)
{
    ReportFixture f;
    auto holder = f.holder();
    ASSERT_TRUE(pumpUntil([&] { return settled(holder->state()); }));
    // Uses the same repository as the report holder, so one settings event reaches both. The
    // reader returns no profile, which leaves the stored record as the only source of values.
    UserAttributesCubit attributes(
        f.screens.signedIn.repository,
        []() -> QCoro::Task<std::optional<auth0::UserProfile>> { co_return std::nullopt; }, &f.screens.observer);
    ASSERT_TRUE(pumpUntil([&] { return attributes.state().fetchStatus == AsyncCommandStatus::completed; }));
    untilTheBackEndHolds(f.screens, kReportHolderSubscriptions + 1); // and the attributes'

    // Starts after both holders have loaded and subscribed, so it records the event and the failed
    // save rather than the start-up.
    LogCapture capture;
    // Shares the word Geheim with the text saved further down, so one search word covers both
    // leaks.
    const QString secret = QStringLiteral("Dr. Geheim, Praxis Seeweg 7");
    runTask(f.phone.repository->updateCustomUserAttribute(userAttributeDefinitions()[3], secret));
    ASSERT_TRUE(pumpUntil([&] { return attributes.state().valueOf(&userAttributeDefinitions()[3]) == secret; }));
    // The wait above ends when the attributes holder has the value; the report holder may log
    // later. The result is not checked here because the count below fails if a line is missing.
    pumpUntil([&] { return LogCapture::lines().filter(QStringLiteral("Updating settings from subscription")).size() >= 2; });

    const QStringList updating = LogCapture::lines().filter(QStringLiteral("Updating settings from subscription"));
    EXPECT_GE(updating.size(), 2) << "both holders log the event";
    for (const QString &line : LogCapture::lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("Geheim"))) << line.toStdString();
    }
    EXPECT_TRUE(updating.join(u'\n').contains(QStringLiteral("organization")));

    // A save that fails logs and reports the failure, not the text that was to be saved.
    f.screens.goOffline();
    runTask(attributes.updateUserAttribute(QStringLiteral("Geheimpraxis"), &userAttributeDefinitions()[0]));
    f.screens.goOnline();
    // Without a real failure and a recorded error, the searches below would pass with nothing to
    // search.
    ASSERT_EQ(attributes.state().updateStatus, AsyncCommandStatus::error);
    ASSERT_FALSE(f.screens.observer.errors.isEmpty());
    for (const QString &line : LogCapture::lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("Geheim"))) << line.toStdString();
    }
    // Joins both places an error can end up in, the reporter and the cubit observer.
    for (const QString &report : f.screens.reporter->reports + f.screens.observer.errors) {
        EXPECT_FALSE(report.contains(QStringLiteral("Geheim"))) << report.toStdString();
    }
    runTask(attributes.close());
    runTask(holder->close());
}

// --- personal data ---

const UserAttributeDefinition *definition(const char *key)
{
    for (const UserAttributeDefinition &item : userAttributeDefinitions()) {
        if (item.key == QLatin1String(key)) {
            return &item;
        }
    }
    return nullptr;
}

// The profile the devcloud sign-in's id token carries.
QCoro::Task<std::optional<auth0::UserProfile>> signedInProfile()
{
    auth0::UserProfile profile;
    profile.sub = QString::fromLatin1(IdentityStandIn::kDevSubject);
    profile.email = QString::fromLatin1(IdentityStandIn::kDevEmail);
    profile.phoneNumber = QString::fromLatin1(IdentityStandIn::kDevPhone);
    co_return profile;
}

struct PersonalFixture {
    // Returns once the first fetch has ended, well or badly; the caller checks which. EXPECT is
    // used because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<UserAttributesCubit> holder(UserAttributesRepository::ProfileReader profile = signedInProfile)
    {
        auto made = std::make_unique<UserAttributesCubit>(screens.signedIn.repository, std::move(profile), &screens.observer);
        EXPECT_TRUE(pumpUntil([&] { return made->state().fetchStatus != AsyncCommandStatus::running; }));
        return made;
    }

    test::SettingsScreens screens;
    test::SignedInApp phone{screens.backEnd.endpoint(), QStringLiteral("token-phone"), QStringLiteral("sub-a"),
                            screens.clock, screens.reporter};
};

// Gives "key=value" texts in the order the state holds them, so comparing a whole list also checks
// that no other attribute is present.
QStringList keys(const UserAttributesState &state)
{
    QStringList result;
    for (const auto &entry : state.userAttributes.value_or(UserAttributeValues())) {
        result << entry.first->key + QLatin1Char('=') + entry.second;
    }
    return result;
}

TEST(UserAttributesCubit, LoadsTheProfileThenTheRecordAndSavesOneValueAtATime)
{
    PersonalFixture f;
    auto holder = f.holder();
    EXPECT_EQ(holder->state().fetchStatus, AsyncCommandStatus::completed);
    EXPECT_EQ(keys(holder->state()), (QStringList{"email=dev@quorvane.local", "phone_number=+41 44 000 00 00"}));

    holder->editAttribute(definition("name"));
    EXPECT_EQ(holder->state().selectedAttribute, definition("name"));
    runTask(holder->updateUserAttribute(QStringLiteral("Dr. Anna Muster"), definition("name")));
    EXPECT_EQ(holder->state().selectedAttribute, nullptr) << "a successful save closes the form";
    EXPECT_EQ(holder->state().updateStatus, AsyncCommandStatus::initial);
    EXPECT_TRUE(keys(holder->state()).contains(QStringLiteral("name=Dr. Anna Muster")));

    // Clearing stores an empty text; the value is then unknown.
    runTask(holder->updateUserAttribute(QString(), definition("name")));
    // The "?" fallback tells a field that is missing from the record apart from one stored as
    // empty.
    EXPECT_EQ(f.screens.backEnd.settingsRecord()->value("name", "?"), "");
    EXPECT_EQ(holder->state().valueOf(definition("name")), QString());

    // Read-only attributes are refused without a write.
    const int writes = int(f.screens.backEnd.inputsOf(QStringLiteral("updateUserSettingsEntity")).size());
    runTask(holder->updateUserAttribute(QStringLiteral("x@y.z"), definition("email")));
    EXPECT_EQ(holder->state().updateStatus, AsyncCommandStatus::error);
    EXPECT_EQ(holder->state().errorMessage, QStringLiteral("email is read-only."));
    EXPECT_EQ(int(f.screens.backEnd.inputsOf(QStringLiteral("updateUserSettingsEntity")).size()), writes);
    runTask(holder->close());
}

// The phone's update arrives while the form shows an error. It may add the new value, but the
// profile's values, the open form and the failed status have to survive it, unlike in the report
// settings holder, where an event ends the error.
TEST(UserAttributesCubit, AFailedSaveKeepsTheFormOpenAndARemoteUpdateKeepsPhoneAndEmail)
{
    PersonalFixture f;
    auto holder = f.holder();
    untilTheBackEndHolds(f.screens, 1);
    holder->editAttribute(definition("organization"));
    f.screens.goOffline();
    runTask(holder->updateUserAttribute(QStringLiteral("Praxis\nSeeweg 7"), definition("organization")));
    EXPECT_EQ(holder->state().updateStatus, AsyncCommandStatus::error);
    EXPECT_EQ(holder->state().selectedAttribute, definition("organization"));
    // Only the start is compared, as the rest is the text of the network failure.
    EXPECT_TRUE(holder->state().errorMessage->startsWith(QStringLiteral("Failed to update organization: ")));
    f.screens.goOnline();

    runTask(f.phone.repository->updateCustomUserAttribute(*definition("speciality"), QStringLiteral("Orthopädie")));
    ASSERT_TRUE(pumpUntil([&] { return holder->state().valueOf(definition("speciality")) == QStringLiteral("Orthopädie"); }));
    // The organization is absent because its save failed; email and phone number come from the
    // profile, not from the event.
    EXPECT_EQ(keys(holder->state()), (QStringList{"email=dev@quorvane.local", "phone_number=+41 44 000 00 00",
                                                  "speciality=Orthopädie"}));
    EXPECT_EQ(holder->state().selectedAttribute, definition("organization")) << "the open form stays";
    EXPECT_EQ(holder->state().updateStatus, AsyncCommandStatus::error);
    runTask(holder->close());
}

TEST(UserAttributesCubit, WithoutCredentialsOnlyTheRecordAndAFailedProfileReadIsAnError)
{
    PersonalFixture f;
    auto nobody = f.holder([]() -> QCoro::Task<std::optional<auth0::UserProfile>> { co_return std::nullopt; });
    EXPECT_EQ(nobody->state().fetchStatus, AsyncCommandStatus::completed);
    EXPECT_TRUE(keys(nobody->state()).isEmpty());
    runTask(nobody->close());

    auto failing = f.holder([]() -> QCoro::Task<std::optional<auth0::UserProfile>> {
        throw std::runtime_error("keychain locked");
        // Not reached, but it makes the lambda a coroutine: the exception is then stored in the
        // task and surfaces when the cubit awaits it, not at the call.
        co_return std::nullopt;
    });
    EXPECT_EQ(failing->state().fetchStatus, AsyncCommandStatus::error);
    EXPECT_EQ(failing->state().errorMessage, QStringLiteral("Failed to load user attributes: keychain locked"));
    // The observer gets the bare cause after the cubit's name, while the state's message puts a
    // sentence for the user before it.
    EXPECT_TRUE(f.screens.observer.errors.contains(QStringLiteral("UserAttributesCubit: keychain locked")))
        << f.screens.observer.errors.join(u'\n').toStdString();
    runTask(failing->close());
}

} // namespace
} // namespace qv

// Locale choice, per-instance locale settings and the provider.

#include "packages/localization/generated/translations.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/localization_errors.h"
#include "packages/localization/translation_provider.h"
#include "runtime/core/error_reporter.h"
#include "testkit/testkit.h"

#include <QLabel>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace qv {
namespace {

class RecordingReporter : public ErrorReporter {
public:
    void captureHandledError(std::exception_ptr, const QString &) override { ++captured; }
    int captured = 0;
};

struct Instance {
    explicit Instance(QStringList preferred) : os(std::move(preferred)), settings(reporter, [this] { return os; }) {}

    QStringList os;
    RecordingReporter reporter;
    LocaleSettings settings;
};

TEST(LocaleChoice, FirstSupportedLanguageOfTheOsListWins)
{
    struct Case {
        QStringList preferred;
        AppLocale expected;
    };
    const Case cases[] = {
        {{"pt-BR", "it-CH"}, AppLocale::it},
        {{"de-AT", "fr-FR"}, AppLocale::de},
        {{"pt-BR"}, AppLocale::de},
        {{}, AppLocale::de},
        {{"zh-Hant-TW", "en-GB"}, AppLocale::en},
        {{"fr-CA"}, AppLocale::fr},
        {{"en_US"}, AppLocale::en},
        {{"es-419", "it"}, AppLocale::it},
        // A malformed tag matches nothing, except that a German one still chooses German.
        {{"en-gb", "fr"}, AppLocale::fr},
        {{"de-xx-yy", "fr"}, AppLocale::de},
        {{"C", "it-IT"}, AppLocale::it},
        {{"C"}, AppLocale::de},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(chooseLocale(c.preferred), c.expected) << c.preferred.join(',').toStdString();
    }
}

TEST(LocaleChoice, LocaleValues)
{
    EXPECT_EQ(AppLocale(AppLocale::it).toString(), u"AppLocale.it");
    const QList<QLocale> supported = AppLocaleUtils::supportedLocales();
    ASSERT_EQ(supported.size(), 4);
    EXPECT_EQ(supported[0].language(), QLocale::German);
    EXPECT_EQ(supported[1].language(), QLocale::English);
    EXPECT_EQ(supported[2].language(), QLocale::French);
    EXPECT_EQ(supported[3].language(), QLocale::Italian);
}

TEST(LocaleSettings, DeviceLocaleIsBuiltAndMadeCurrentOnce)
{
    Instance instance({"fr-CA", "en-US"});
    LocaleSettings &settings = instance.settings;
    QSignalSpy changes(&settings, &LocaleSettings::currentRootChanged);

    EXPECT_EQ(settings.currentLocale(), AppLocale::de);
    EXPECT_EQ(settings.t().meta().locale, AppLocale::de);
    EXPECT_FALSE(settings.units().isLoaded(AppLocale::fr));

    EXPECT_EQ(test::runTask(settings.useDeviceLocale()), AppLocale::fr);
    EXPECT_EQ(settings.currentLocale(), AppLocale::fr);
    EXPECT_EQ(settings.t().meta().locale, AppLocale::fr);
    EXPECT_EQ(&settings.t(), settings.rootOf(AppLocale::fr));
    EXPECT_NE(AppLocale(AppLocale::fr).buildSync(settings.units()), nullptr);
    EXPECT_TRUE(settings.followsDeviceLocale());
    EXPECT_EQ(changes.count(), 1);

    const Translations *french = &settings.t();
    test::runTask(settings.setLocale(AppLocale::fr));
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(&settings.t(), french);
}

TEST(LocaleSettings, FollowsOsListChangesAndKeepsBuiltRoots)
{
    Instance instance({"fr-FR"});
    LocaleSettings &settings = instance.settings;
    test::runTask(settings.useDeviceLocale());
    const Translations *french = &settings.t();

    instance.os = {"it-IT", "fr-FR"};
    settings.devicePreferredLocalesChanged();
    ASSERT_TRUE(test::pumpUntil([&] { return settings.currentLocale() == AppLocale::it; }));
    ASSERT_TRUE(test::pumpUntil([&] { return settings.t().meta().locale == AppLocale::it; }));
    const Translations *italian = &settings.t();

    instance.os = {"fr-FR"};
    settings.devicePreferredLocalesChanged();
    ASSERT_TRUE(test::pumpUntil([&] { return settings.currentLocale() == AppLocale::fr; }));
    EXPECT_EQ(&settings.t(), french);
    EXPECT_EQ(settings.rootOf(AppLocale::it), italian);
    EXPECT_EQ(instance.reporter.captured, 0);
}

TEST(LocaleSettings, OsListChangesAreIgnoredUntilALocaleWasSet)
{
    Instance instance({"en-GB"});
    instance.settings.devicePreferredLocalesChanged();
    test::pumpPending();
    EXPECT_EQ(instance.settings.currentLocale(), AppLocale::de);
    EXPECT_EQ(instance.settings.rootOf(AppLocale::en), nullptr);
}

TEST(LocaleSettings, TheLatestRequestWinsAndTheBaseRootServesMeanwhile)
{
    Instance instance({});
    LocaleSettings &settings = instance.settings;
    auto french = settings.setLocale(AppLocale::fr);
    // While French is still being built, another request for it returns at once.
    test::runTask(settings.setLocale(AppLocale::fr));
    EXPECT_EQ(settings.currentLocale(), AppLocale::fr);
    EXPECT_EQ(settings.t().meta().locale, AppLocale::de);
    test::runTask(settings.setLocale(AppLocale::de));
    test::runTask(std::move(french));
    EXPECT_EQ(settings.currentLocale(), AppLocale::de);
    EXPECT_NE(settings.rootOf(AppLocale::fr), nullptr);
}

TEST(LocaleSettings, TwoInstancesChooseAndHoldTheirOwnRoots)
{
    Instance main({"en-GB"});
    Instance indicator({"it-IT"});
    test::runTask(main.settings.useDeviceLocale());
    EXPECT_FALSE(indicator.settings.units().isLoaded(AppLocale::en));
    EXPECT_THROW(AppLocale(AppLocale::en).buildSync(indicator.settings.units()), CatalogueUnitNotLoadedError);
    test::runTask(indicator.settings.useDeviceLocale());
    EXPECT_EQ(main.settings.currentLocale(), AppLocale::en);
    EXPECT_EQ(indicator.settings.currentLocale(), AppLocale::it);
    EXPECT_EQ(indicator.settings.rootOf(AppLocale::en), nullptr);
    EXPECT_NE(&main.settings.t().app(), &indicator.settings.t().app());
}

TEST(TranslationProvider, ScreensFindTheCurrentRootAndHearOfChanges)
{
    Instance instance({"en-GB"});
    auto *label = new QLabel;
    TranslationProvider provider(instance.settings, label);
    QSignalSpy rebuilt(&provider, &TranslationProvider::translationsChanged);

    EXPECT_EQ(&Translations::of(label), &instance.settings.t());
    test::runTask(instance.settings.useDeviceLocale());
    EXPECT_EQ(rebuilt.count(), 1);
    EXPECT_EQ(&Translations::of(label), instance.settings.rootOf(AppLocale::en));
    EXPECT_EQ(provider.locale(), AppLocale::en);
    EXPECT_EQ(label->locale().language(), QLocale::English);

    test::runTask(instance.settings.setLocale(AppLocale::en));
    EXPECT_EQ(rebuilt.count(), 1);

    QLabel orphan;
    EXPECT_THROW(Translations::of(&orphan), NoTranslationProviderError);
}

} // namespace
} // namespace qv

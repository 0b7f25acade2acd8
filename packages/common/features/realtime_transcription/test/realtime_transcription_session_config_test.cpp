#include "packages/capturio_platform_interface/input_device.h"
#include "packages/common/features/realtime_transcription/realtime_transcription_session_config.h"
#include "packages/common/models/user_settings.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

const QStringList kGermanPhrases = {"neue Zeile", "neuer Absatz", "Aufzählungspunkt", "Punkt",       "Komma",
                                    "Doppelpunkt", "Fragezeichen", "Ausrufezeichen",  "Klammer auf", "Klammer zu"};
const QStringList kEnglishPhrases = {"new line",      "new paragraph",    "new list",     "list item",
                                     "period",        "comma",            "colon",        "question mark",
                                     "exclamation mark", "open bracket", "close bracket"};

// Each of these takes two UTF-16 code units.
QString brains(int count) { return QString::fromUcs4(U"\U0001F9E0", 1).repeated(count); }

RealtimeTranscriptionSessionConfig configFor(LanguageEntity language, QStringList terms = {},
                                             std::optional<RealtimeAudioDevice> device = std::nullopt)
{
    return RealtimeTranscriptionSessionConfig::fromPreferences({.language = language, .terms = std::move(terms)},
                                                               device);
}

TEST(SessionConfigLanguages, CodeAndSecondaryLanguagesPerOutputLanguage)
{
    struct Case {
        LanguageEntity language;
        const char *code;
        QStringList secondary;
        const char *firstPhrase;
        qsizetype phraseCount;
    };
    const Case cases[] = {
        {LanguageEntity::de_CH, "de", {"fr", "it", "en"}, "neue Zeile", 10},
        {LanguageEntity::fr_CH, "fr", {"de", "it", "en"}, "nouvelle ligne", 10},
        {LanguageEntity::it_CH, "it", {"de", "fr", "en"}, "nuova riga", 10},
        {LanguageEntity::en_CH, "en", {"de", "fr", "it"}, "new line", 11},
        {LanguageEntity::en_US, "en", {"de", "fr", "it"}, "new line", 11},
    };
    for (const Case &c : cases) {
        const auto config = configFor(c.language);
        SCOPED_TRACE(c.code);
        EXPECT_EQ(config.language(), c.language);
        EXPECT_EQ(config.languageCode(), c.code);
        EXPECT_EQ(config.secondaryLanguages(), c.secondary);
        EXPECT_EQ(config.terms().size(), c.phraseCount);
        EXPECT_EQ(config.terms().first(), c.firstPhrase);
        EXPECT_EQ(config.sampleRate(), 16000);
        EXPECT_FALSE(config.device().has_value());
    }
    EXPECT_EQ(configFor(LanguageEntity::de_CH).terms(), kGermanPhrases);
    EXPECT_EQ(configFor(LanguageEntity::en_US).terms(), kEnglishPhrases);
}

TEST(SessionConfigTerms, PhrasesFirstThenTrimmedTermsWithoutRepeats)
{
    const QString of49(49, QLatin1Char('x'));
    const QString of50(50, QLatin1Char('y'));
    struct Case {
        const char *name;
        QStringList terms;
        QStringList addedAfterPhrases;
    };
    const Case cases[] = {
        {"repeats of phrases after trimming and case folding", {"  Punkt  ", "KOMMA", "Hämatom"}, {"Hämatom"}},
        {"the first spelling wins", {"Ibuprofen", "IBUPROFEN", "ibuprofen "}, {"Ibuprofen"}},
        {"kept in trimmed form with its own case", {"\tMRI ", "Ct"}, {"MRI", "Ct"}},
        {"49 code units are kept, 50 are not, blanks are dropped", {of49, of50, "   ", ""}, {of49}},
        {"length counts UTF-16 code units", {brains(25), brains(24)}, {brains(24)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(configFor(LanguageEntity::de_CH, c.terms).terms(), kGermanPhrases + c.addedAfterPhrases);
    }
}

TEST(SessionConfigTerms, CappedAtOneHundredElevenWithThePhrasesFirst)
{
    QStringList many;
    for (int i = 0; i < 200; ++i) {
        many.append(QStringLiteral("Begriff %1").arg(i));
    }
    many.insert(5, QStringLiteral("punkt")); // a repeat does not use up a place
    const auto config = configFor(LanguageEntity::de_CH, many);
    ASSERT_EQ(config.terms().size(), 111);
    EXPECT_EQ(config.terms().mid(0, 10), kGermanPhrases);
    EXPECT_EQ(config.terms().at(10), "Begriff 0");
    EXPECT_EQ(config.terms().last(), "Begriff 100");
}

TEST(SessionConfigFromSettings, VocabularyThenSnippetTriggersUnderTheCap)
{
    UserSettings settings;
    settings.outputLanguage = LanguageEntity::fr_CH;
    settings.userVocabulary = QList<Keyterm>{};
    settings.textSnippets = QList<TextSnippet>{};
    for (int i = 0; i < 60; ++i) {
        settings.userVocabulary->append(Keyterm(QStringLiteral("k%1").arg(i), QStringLiteral("terme %1").arg(i)));
        settings.textSnippets->append(TextSnippet{QStringLiteral("s%1").arg(i), QStringLiteral("déclencheur %1").arg(i),
                                                  QStringLiteral("texte")});
    }
    const auto preferences = RealtimeTranscriptionPreferences::fromUserSettings(&settings, u"de");
    EXPECT_EQ(preferences.language, LanguageEntity::fr_CH);
    ASSERT_EQ(preferences.terms.size(), 120);
    EXPECT_EQ(preferences.terms.at(59), "terme 59");
    EXPECT_EQ(preferences.terms.at(60), "déclencheur 0");

    const auto config = RealtimeTranscriptionSessionConfig::fromPreferences(preferences, std::nullopt);
    EXPECT_EQ(config.languageCode(), "fr");
    ASSERT_EQ(config.terms().size(), 111);
    EXPECT_EQ(config.terms().at(10), "terme 0");
    EXPECT_EQ(config.terms().at(70), "déclencheur 0");
    EXPECT_EQ(config.terms().last(), "déclencheur 40");
}

TEST(SessionConfigFromSettings, WithoutSettingsTheSystemLanguageDecides)
{
    const std::pair<const char16_t *, LanguageEntity> cases[] = {
        {u"fr", LanguageEntity::fr_CH}, {u"it", LanguageEntity::it_CH}, {u"en", LanguageEntity::en_CH},
        {u"de", LanguageEntity::de_CH}, {u"pt", LanguageEntity::de_CH}, {u"", LanguageEntity::de_CH},
    };
    for (const auto &[code, language] : cases) {
        const auto preferences = RealtimeTranscriptionPreferences::fromUserSettings(nullptr, code);
        EXPECT_EQ(preferences, (RealtimeTranscriptionPreferences{.language = language, .terms = {}}));
    }
    // Settings without vocabulary or snippets give no terms, whatever the system language.
    UserSettings bare;
    bare.outputLanguage = LanguageEntity::en_US;
    EXPECT_EQ(RealtimeTranscriptionPreferences::fromUserSettings(&bare, u"fr"),
              (RealtimeTranscriptionPreferences{.language = LanguageEntity::en_US, .terms = {}}));
}

TEST(SessionConfigEquality, EqualInputsGiveEqualConfigurations)
{
    const InputDevice mic{.id = "m1", .label = "Desk mic", .type = InputDeviceType::usb, .sampleRates = {48000}};
    const auto device = RealtimeAudioDevice::fromInputDevice(mic);
    EXPECT_EQ(device, (RealtimeAudioDevice{.id = "m1", .label = "Desk mic"}));

    const auto a = configFor(LanguageEntity::de_CH, {"Hämatom"}, device);
    const auto b = configFor(LanguageEntity::de_CH, {"Hämatom"}, RealtimeAudioDevice{.id = "m1", .label = "Desk mic"});
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));

    const auto resampled = a.copyWith(48000);
    EXPECT_EQ(resampled.sampleRate(), 48000);
    EXPECT_NE(resampled, a);
    EXPECT_EQ(resampled.copyWith(16000), a);
    // A copy shares the lists rather than building them again.
    EXPECT_EQ(resampled.terms().constData(), a.terms().constData());

    EXPECT_NE(a, configFor(LanguageEntity::de_CH, {"Hämatom"}));
    EXPECT_NE(a, configFor(LanguageEntity::de_CH, {"Hämatom"}, RealtimeAudioDevice{.id = "m2", .label = "Desk mic"}));
    EXPECT_NE(a, configFor(LanguageEntity::de_CH, {"Hämatome"}, device));
    EXPECT_NE(configFor(LanguageEntity::en_CH), configFor(LanguageEntity::en_US));
}

TEST(MedicalContextText, OneSentencePerLanguageAndEnglishOtherwise)
{
    EXPECT_TRUE(medicalContextText(u"de").startsWith("Medizinisches Diktat einer Ärztin"));
    EXPECT_TRUE(medicalContextText(u"de").endsWith(QStringLiteral("immer \"ss\", niemals \"ß\".")));
    EXPECT_TRUE(medicalContextText(u"fr").startsWith("Dictée médicale par un médecin exerçant en Suisse."));
    EXPECT_TRUE(medicalContextText(u"it").endsWith("cantoni e assicuratori malattia."));
    const QString english = medicalContextText(u"en");
    EXPECT_EQ(english, "Medical dictation by a physician practising in Switzerland. Expect clinical terminology, drug "
                       "names, ICD diagnoses, Swiss place names, cantons and health insurers.");
    EXPECT_EQ(medicalContextText(u"rm"), english);
    EXPECT_EQ(medicalContextText(u""), english);
}

} // namespace
} // namespace qv

#include "realtime_transcription_session_config.h"

#include "packages/capturio_platform_interface/input_device.h"
#include "packages/common/models/user_settings.h"

#include <QHash>
#include <QSet>

#include <array>

namespace qv {

namespace {

constexpr std::array<QLatin1StringView, 4> kLanguageCodes = {
    QLatin1StringView("de"), QLatin1StringView("fr"), QLatin1StringView("it"), QLatin1StringView("en")};

QString languageCodeOf(LanguageEntity language)
{
    switch (language) {
    case LanguageEntity::de_CH:
        return QStringLiteral("de");
    case LanguageEntity::fr_CH:
        return QStringLiteral("fr");
    case LanguageEntity::it_CH:
        return QStringLiteral("it");
    case LanguageEntity::en_CH:
    case LanguageEntity::en_US:
        return QStringLiteral("en");
    }
    return QStringLiteral("de");
}

// The words a user says for a line break, a list item or a punctuation mark. They lead
// the key terms so that the service never mishears its own commands.
QStringList commandPhrases(QStringView languageCode)
{
    if (languageCode == u"en") {
        return {QStringLiteral("new line"),      QStringLiteral("new paragraph"),    QStringLiteral("new list"),
                QStringLiteral("list item"),     QStringLiteral("period"),           QStringLiteral("comma"),
                QStringLiteral("colon"),         QStringLiteral("question mark"),    QStringLiteral("exclamation mark"),
                QStringLiteral("open bracket"),  QStringLiteral("close bracket")};
    }
    if (languageCode == u"de") {
        return {QStringLiteral("neue Zeile"),     QStringLiteral("neuer Absatz"),   QStringLiteral("Aufzählungspunkt"),
                QStringLiteral("Punkt"),          QStringLiteral("Komma"),          QStringLiteral("Doppelpunkt"),
                QStringLiteral("Fragezeichen"),   QStringLiteral("Ausrufezeichen"), QStringLiteral("Klammer auf"),
                QStringLiteral("Klammer zu")};
    }
    if (languageCode == u"fr") {
        return {QStringLiteral("nouvelle ligne"),        QStringLiteral("nouveau paragraphe"),
                QStringLiteral("nouvelle puce"),         QStringLiteral("point"),
                QStringLiteral("virgule"),               QStringLiteral("deux-points"),
                QStringLiteral("point d'interrogation"), QStringLiteral("point d'exclamation"),
                QStringLiteral("parenthèse ouvrante"),   QStringLiteral("parenthèse fermante")};
    }
    if (languageCode == u"it") {
        return {QStringLiteral("nuova riga"),        QStringLiteral("nuovo paragrafo"),   QStringLiteral("nuovo punto elenco"),
                QStringLiteral("punto"),             QStringLiteral("virgola"),           QStringLiteral("due punti"),
                QStringLiteral("punto interrogativo"), QStringLiteral("punto esclamativo"),
                QStringLiteral("parentesi aperta"),  QStringLiteral("parentesi chiusa")};
    }
    return {};
}

QStringList buildTerms(QStringView languageCode, const QStringList &terms)
{
    QStringList taken;
    QSet<QString> seen;
    const QStringList candidates = commandPhrases(languageCode) + terms;
    for (const QString &candidate : candidates) {
        if (taken.size() >= RealtimeTranscriptionSessionConfig::maxTerms) {
            break;
        }
        const QString term = candidate.trimmed();
        if (term.isEmpty() || term.size() >= RealtimeTranscriptionSessionConfig::termLengthLimit) {
            continue;
        }
        // The first spelling wins; a later one that differs only in case adds nothing.
        const QString folded = term.toLower();
        if (seen.contains(folded)) {
            continue;
        }
        seen.insert(folded);
        taken.append(term);
    }
    return taken;
}

LanguageEntity languageForSystemCode(QStringView code)
{
    if (code == u"fr") {
        return LanguageEntity::fr_CH;
    }
    if (code == u"it") {
        return LanguageEntity::it_CH;
    }
    if (code == u"en") {
        return LanguageEntity::en_CH;
    }
    return LanguageEntity::de_CH;
}

} // namespace

RealtimeTranscriptionPreferences RealtimeTranscriptionPreferences::fromUserSettings(const UserSettings *settings,
                                                                                   QStringView systemLanguageCode)
{
    if (!settings) {
        return {.language = languageForSystemCode(systemLanguageCode), .terms = {}};
    }
    QStringList terms;
    for (const Keyterm &entry : settings->userVocabulary.value_or(QList<Keyterm>{})) {
        terms.append(entry.term());
    }
    for (const TextSnippet &snippet : settings->textSnippets.value_or(QList<TextSnippet>{})) {
        terms.append(snippet.trigger);
    }
    return {.language = settings->outputLanguage, .terms = terms};
}

RealtimeAudioDevice RealtimeAudioDevice::fromInputDevice(const InputDevice &device)
{
    return {.id = device.id, .label = device.label};
}

RealtimeTranscriptionSessionConfig RealtimeTranscriptionSessionConfig::fromPreferences(
    const RealtimeTranscriptionPreferences &preferences, const std::optional<RealtimeAudioDevice> &device)
{
    RealtimeTranscriptionSessionConfig config;
    config._language = preferences.language;
    config._languageCode = languageCodeOf(preferences.language);
    for (QLatin1StringView code : kLanguageCodes) {
        if (code != config._languageCode) {
            config._secondaryLanguages.append(code);
        }
    }
    config._terms = buildTerms(config._languageCode, preferences.terms);
    config._device = device;
    config._sampleRate = defaultSampleRate;
    return config;
}

RealtimeTranscriptionSessionConfig RealtimeTranscriptionSessionConfig::copyWith(int sampleRate) const
{
    RealtimeTranscriptionSessionConfig copy = *this;
    copy._sampleRate = sampleRate;
    return copy;
}

size_t qHash(const RealtimeTranscriptionSessionConfig &config, size_t seed) noexcept
{
    size_t hash = qHashMulti(seed, int(config.language()), config.languageCode(), config.secondaryLanguages(),
                             config.terms());
    if (config.device()) {
        hash = qHashMulti(hash, config.device()->id, config.device()->label);
    }
    return qHashMulti(hash, config.sampleRate());
}

QString medicalContextText(QStringView languageCode)
{
    if (languageCode == u"de") {
        return QStringLiteral(
            "Medizinisches Diktat einer Ärztin oder eines Arztes in der Schweiz. Erwarte klinische Fachbegriffe, "
            "Medikamentennamen, ICD-Diagnosen, Schweizer Ortsnamen, Kantone und Krankenversicherer. Schweizer "
            "Rechtschreibung: immer \"ss\", niemals \"ß\".");
    }
    if (languageCode == u"fr") {
        return QStringLiteral(
            "Dictée médicale par un médecin exerçant en Suisse. Attends-toi à une terminologie clinique, des noms de "
            "médicaments, des diagnostics CIM, des noms de lieux suisses, des cantons et des assureurs maladie.");
    }
    if (languageCode == u"it") {
        return QStringLiteral(
            "Dettatura medica di un medico che esercita in Svizzera. Aspettati terminologia clinica, nomi di farmaci, "
            "diagnosi ICD, toponimi svizzeri, cantoni e assicuratori malattia.");
    }
    return QStringLiteral(
        "Medical dictation by a physician practising in Switzerland. Expect clinical terminology, drug names, ICD "
        "diagnoses, Swiss place names, cantons and health insurers.");
}

} // namespace qv

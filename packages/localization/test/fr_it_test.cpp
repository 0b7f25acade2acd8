// The French and Italian catalogues as the desktop screens see them.

#include "packages/localization/generated/translations.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"
#include "runtime/core/error_reporter.h"
#include "testkit/testkit.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>

namespace qv {

// Checks the real French and Italian tables against the German one, then through a live widget.
// The suite builds one root per language and shares them read-only between its tests. Key indices
// tie the parts together: a key's position in the key set is also its position in each locale's
// own table, where a null entry means the German row would answer. Some tests walk those indices
// for gaps and untranslated copies, others compare exact texts, inserted values, spans and
// plurals. The closing test lets the device languages change and follows the new root through
// settings and provider to the labels.
const Catalogue &appCatalogue();

namespace {

// Keys outside `desktop` that the desktop screens and services read.
constexpr std::u16string_view kSharedKeysRead[] = {
    u"app.cancel",
    u"app.auth.signOut.button",
    u"app.save",
    u"app.error.message",
    u"app.delete",
    u"app.retry.message",
    u"app.retry.internet.message",
    u"app.add",
    u"app.settings",
    u"app.edit",
    u"app.optional",
    u"app.warn.empty",
    u"app.name.label",
    u"app.user.phone.label",
    u"app.user.email.labelLong",
    u"app.user.speciality.label",
    u"app.user.additionalCertifications.label",
    u"app.user.organization.label",
    u"common.authentication.title",
    u"common.authentication.privacy",
    u"common.authentication.termsOfService",
    u"common.authentication.imprint",
    u"common.authentication.cookie",
    u"common.settings.general.label",
    u"common.settings.general.personalData.label",
    u"common.settings.legal.termsOfUse",
    u"common.settings.legal.privacyPolicy",
    u"common.settings.legal.dataProcessingAgreement",
    u"common.settings.legal.label",
    u"common.settings.legal.licenseAgreement",
    u"common.settings.title",
    u"common.settings.support.label",
    u"common.settings.support.informationForPatients",
    u"common.settings.userAttributeEditFormWidget.retry.message",
    u"common.settings.reportSettingsWidget.language.description",
    u"common.settings.reportSettingsWidget.language.label",
    u"common.settings.shortcuts.title",
    u"common.settings.dictionary.title",
    u"common.settings.dictionary.inputHint",
    u"common.settings.dictionary.addPhrase",
    u"common.settings.dictionary.emptyState.title",
    u"common.settings.dictionary.emptyState.description",
    u"common.settings.dictionary.validation.tooManyEntries",
    u"common.settings.dictionary.validation.tooManyWithTextSnippets",
    u"common.settings.dictionary.validation.duplicate",
    u"common.settings.dictionary.validation.tooLong",
    u"common.settings.dictionary.validation.tooManyWords",
    u"common.settings.dictionary.validation.unsupportedCharacters",
    u"common.settings.pushToTalk.hold",
    u"common.settings.pushToTalk.andSpeak",
    u"common.settings.pushToTalk.change",
    u"common.settings.pushToTalk.pressKey",
    u"common.settings.pushToTalk.modifierRequired",
    u"common.settings.updateAttributeWidget.name.edit.instructions",
    u"common.settings.updateAttributeWidget.speciality.edit.instructions",
    u"common.settings.updateAttributeWidget.organization.edit.instructions",
    u"common.settings.updateAttributeWidget.additionalCertifications.edit.instructions",
    u"common.settings.update.failed.message",
    u"common.settings.loading.failed.message",
    // The built-in report templates take their names and descriptions from here.
    u"common.data.reportTemplateData.type.General",
    u"common.data.reportTemplateData.type.Orthopedics",
    u"common.data.reportTemplateData.descriptions.General",
    u"common.data.reportTemplateData.descriptions.Orthopedics",
};

// The `desktop` keys no screen of this app reads (other platforms, unused sections);
// every other `desktop` key is read.
constexpr std::u16string_view kDesktopKeysUnread[] = {
    u"desktop.logout",
    u"desktop.settings.restartOnboarding",
    u"desktop.settings.launchAtStartup.title",
    u"desktop.settings.launchAtStartup.description",
    u"desktop.settings.soundVolume.title",
    u"desktop.settings.soundVolume.description",
    u"desktop.settings.onboarding.title",
    u"desktop.settings.onboarding.description",
    u"desktop.settings.account.title",
    u"desktop.settings.account.description",
    u"desktop.update.title.manualRestart",
    u"desktop.update.message.directLink",
    u"desktop.update.message.manualRestart",
    u"desktop.permissions.windows.microphoneDescription",
    u"desktop.permissions.windows.globalShortcut.title",
    u"desktop.permissions.windows.globalShortcut.description",
    u"desktop.permissions.windows.textInjection.title",
    u"desktop.permissions.windows.textInjection.description",
};

// Linear search by content, so the lists above need no particular order. It is called for each
// catalogue key, which is cheap enough at test size.
template <typename Range>
bool contains(const Range &range, std::u16string_view key)
{
    return std::find(std::begin(range), std::end(range), key) != std::end(range);
}

// Key indices of every row a screen reads, in catalogue order.
std::vector<int> keysReadByScreens()
{
    // The order of this key set is what gives the returned indices their meaning; they can be used
    // directly on the entries of a locale's table.
    const KeySet &keys = *appCatalogue().keys;
    std::vector<int> result;
    for (int k = 0; k < keys.count; ++k) {
        const std::u16string_view key = keys.keys[k];
        // A `desktop.` key counts as read unless it is listed as unread, whereas a key from
        // another group counts only when listed as shared. A new desktop key is therefore checked
        // without touching this test, but a newly used shared key must be added to its list.
        const bool desktopRead = key.starts_with(u"desktop.") && !contains(kDesktopKeysUnread, key);
        if (desktopRead || contains(kSharedKeysRead, key)) {
            result.push_back(k);
        }
    }
    return result;
}

// Turns an index from the key set back into the key. The length is passed along because a string
// view does not promise a terminating zero. The index must lie below the key count; nothing checks
// it here.
QString keyText(int k)
{
    const std::u16string_view key = appCatalogue().keys->keys[k];
    return QString::fromUtf16(key.data(), qsizetype(key.size()));
}

// Runs the asynchronous build to its end and hands the finished root to the caller, who owns it.
// Each call starts with a fresh units object, so one locale's build does not lean on what another
// has loaded.
std::unique_ptr<Translations> buildRoot(AppLocale locale)
{
    CatalogueUnits units;
    return test::runTask(locale.build(units));
}

// What the flat lookup answers, as text; entries with parameters by their kind and parameters.
QString describe(const Translations &root, const QString &key)
{
    const std::optional<CatalogueEntry> entry = root[key];
    if (!entry) {
        return QStringLiteral("<nothing>");
    }
    // get_if gives null when the entry holds a builder, so what passes this point is certain to be
    // one and std::get below cannot throw.
    if (const auto *text = std::get_if<QString>(&*entry)) {
        return *text;
    }
    const EntryBuilder &builder = std::get<EntryBuilder>(*entry);
    // Leaves the wording out on purpose of the comparison: two languages whose entries agree in
    // kind and parameter names give the same string, although their texts differ. The order of the
    // names counts too, since they are joined as they come.
    return QStringLiteral("<builder %1: %2>").arg(int(builder.kind())).arg(builder.parameters().join(','));
}

// Unlike describe(), this runs the builder, so the result is the final text. A plain entry ignores
// the arguments. An absent key gives a marker string, which makes a comparison fail with a
// readable message instead of dereferencing an empty optional.
QString text(const Translations &root, const QString &key, const Arguments &arguments = {})
{
    const std::optional<CatalogueEntry> entry = root[key];
    if (!entry) {
        return QStringLiteral("<nothing>");
    }
    if (const auto *plain = std::get_if<QString>(&*entry)) {
        return *plain;
    }
    return std::get<EntryBuilder>(*entry).text(arguments);
}

// Shares three built roots between the tests of the suite, because building them once is enough:
// the tests reach them through a const reference and do not change them.
class FrenchAndItalian : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Runs once before the first test of the suite. German is built as well, as the yardstick
        // for the other two.
        roots[AppLocale::de] = buildRoot(AppLocale::de);
        roots[AppLocale::fr] = buildRoot(AppLocale::fr);
        roots[AppLocale::it] = buildRoot(AppLocale::it);
    }
    // Destroys the roots when the suite ends rather than leaving them to static destruction, where
    // the order relative to other globals is hard to rely on.
    static void TearDownTestSuite() { roots.clear(); }

    // Works for the three locales built above; with another one, such as English, at() throws
    // std::out_of_range. The reference stays valid until the suite is torn down.
    static const Translations &root(AppLocale locale) { return *roots.at(locale); }

    static inline std::map<AppLocale::Value, std::unique_ptr<Translations>> roots;
};

TEST_F(FrenchAndItalian, EveryRowAScreenReadsComesFromTheLocalesOwnTable)
{
    // Rows whose text is the German one on purpose; any other equal text would be a German
    // row copied instead of translated.
    const std::map<AppLocale::Value, QStringList> sameAsGerman = {
        {AppLocale::fr,
         {"app.user.organization.label", "desktop.update.action.ok",
          "desktop.onboarding.profile.nameExample", "desktop.onboarding.company.nameExample",
          "desktop.onboarding.company.phoneExample"}},
        {AppLocale::it,
         {"desktop.update.action.ok", "desktop.onboarding.profile.nameExample",
          "desktop.onboarding.company.nameExample", "desktop.onboarding.company.phoneExample"}},
    };
    const std::vector<int> read = keysReadByScreens();
    // With no keys the loops below would pass without checking anything, so an empty list has to
    // fail.
    ASSERT_FALSE(read.empty());
    const Translations &german = root(AppLocale::de);
    for (const AppLocale locale : {AppLocale::fr, AppLocale::it}) {
        const Translations &translated = root(locale);
        // Makes sure the root really belongs to the requested locale before its table is taken as
        // that locale's own.
        ASSERT_EQ(translated.meta().locale, locale);
        const LocaleTable &own = *translated.meta().lookup;
        for (const int k : read) {
            const QString key = keyText(k);
            SCOPED_TRACE(locale.toString().toStdString() + " " + key.toStdString());
            // The entries pointer is indexed on the next line, so a table without entries must end
            // the test here.
            ASSERT_NE(own.entries, nullptr);
            // Looks into the locale's own table instead of asking the root. A lookup through the
            // root would hide a gap, because it answers with the German row.
            EXPECT_NE(own.entries[k], nullptr) << "falls back to German";
            const QString answer = describe(translated, key);
            const QString germanAnswer = describe(german, key);
            // Entries with parameters are compared by shape. If a translation dropped or renamed a
            // parameter, the same calling code could no longer fill both languages, so here a
            // difference from German is the error.
            if (answer.startsWith(u"<builder")) {
                EXPECT_EQ(answer, germanAnswer) << "kind or parameters differ from German";
            } else if (answer == germanAnswer) {
                // For plain texts it is the other way round: equality needs an exemption in that
                // locale's list. "app.user.organization.label" is exempt for French but not for
                // Italian, so an Italian text equal to the German one would fail.
                EXPECT_TRUE(sameAsGerman.at(locale).contains(key)) << "German text: " << answer.toStdString();
            }
            // A row that a screen reads may not be empty. Rows that are empty by intent, such as
            // the suffix of the sign-in terms, are outside the set walked here.
            EXPECT_FALSE(answer.isEmpty());
        }
    }
}

// The desktop group is whole in both tables: the rows no screen of ours reads as well.
TEST_F(FrenchAndItalian, EveryDesktopRowIsTheLocalesOwn)
{
    const KeySet &keys = *appCatalogue().keys;
    for (const AppLocale locale : {AppLocale::fr, AppLocale::it}) {
        const LocaleTable &own = *root(locale).meta().lookup;
        for (int k = 0; k < keys.count; ++k) {
            // Tests the prefix alone and ignores the list of unread keys, so this covers rows the
            // previous test leaves out. In return it asks just for presence, not for a text that
            // differs from German.
            if (keys.keys[k].starts_with(u"desktop.")) {
                // An expectation rather than an assertion, so one run reports each gap instead of
                // stopping at the first.
                EXPECT_NE(own.entries[k], nullptr)
                    << locale.toString().toStdString() << " " << keyText(k).toStdString();
            }
        }
    }
}

TEST_F(FrenchAndItalian, CharacterfulRowsKeepEveryCharacter)
{
    // Key and text are UTF-16 literals, which carry accents, typographic quotes and special blanks
    // without a conversion from the source bytes.
    struct Case {
        AppLocale locale;
        const char16_t *key;
        const char16_t *expected;
    };
    // The expected texts must match to the character, including what looks like a slip. Blanks at
    // the ends of the separators, the apostrophe style, the line break and the lone closing
    // backslash are part of the value, so do not tidy them in an editor.
    const Case cases[] = {
        // Composed around the locale's own text of the QR code.
        {AppLocale::fr, u"common.permissions.permissionMissingWidget.camera.mobile.description",
         u"Pour scanne un Code QR quorvane, autorisez quorvane à accéder à votre caméra. Appuyez sur Paramètres > "
         u"Autorisations et activez la caméra."},
        {AppLocale::fr, u"mobile.barcodeCapture.barcodeCaptureView.qrCodeScan.failed.message",
         u"Le Code QR n’a pas pu être scanné, essaie encore."},
        {AppLocale::fr, u"mobile.home.homePage.recording.start.qr.scan.button", u"Scanner le code QR"},
        {AppLocale::fr, u"common.reports.pushIntegration.optimizeWorkflow.description",
         u"Optimise ton flux de travail en démarrant ton enregistrement via le code QR quorvane ou via la session Web "
         u"quorvane."},
        {AppLocale::it, u"common.permissions.permissionMissingWidget.camera.mobile.description",
         u"Per scansionare un Codice QR quorvane, consenti a quorvane l'accesso alla fotocamera. Tocca Impostazioni > "
         u"Autorizzazioni e attiva Fotocamera."},
        {AppLocale::it, u"mobile.barcodeCapture.barcodeCaptureView.qrCodeScan.failed.message",
         u"Impossibile scansionare Codice QR, riprova."},
        {AppLocale::it, u"mobile.home.homePage.recording.start.qr.scan.button", u"Scansiona Codice QR"},
        {AppLocale::it, u"mobile.home.homePage.recording.start.qr.description",
         u"Avvia una registrazione o scansiona un Codice QR quorvane."},
        {AppLocale::it, u"mobile.reports.reportListWidget.start.qr.description",
         u"Avvia una registrazione o scansiona un Codice QR quorvane."},
        {AppLocale::it, u"common.reports.pushIntegration.optimizeWorkflow.description",
         u"Ottimizza il tuo flusso di lavoro avviando la registrazione tramite Codice QR quorvane o tramite sessione "
         u"web quorvane."},
        {AppLocale::it, u"common.reports.integrationFlowWidget.optimizeWorkflow.description",
         u"Ottimizza il tuo flusso di lavoro avviando la registrazione tramite Codice QR quorvane o tramite sessione "
         u"web quorvane."},
        {AppLocale::it, u"web.recording.mobileRecordingWidget.qrCodeDescription",
         u"Scansiona il Codice QR con l'app mobile quorvane per registrare la sessione con il tuo telefono"},
        // Other composed entries, one of them through a linked entry, one quoting its key twice.
        {AppLocale::fr, u"common.reports.errorDialogs.reportNotFound.message",
         u"Ce rapport pourrait avoir été supprimé. Veuillez cliquer Retour pour revenir à la liste des rapports."},
        {AppLocale::it, u"common.reports.errorDialogs.reportNotFound.message",
         u"Questo referto potrebbe essere stato eliminato. Tocca Indietro per tornare all'elenco dei referti."},
        {AppLocale::fr, u"common.settings.updateAttributeWidget.email.edit.instructions",
         u"Utilise une adresse à laquelle tu peux accéder à tout moment. On t’enverra un code par E-mail pour "
         u"vérifier ton adresse E-mail."},
        {AppLocale::fr, u"app.user.username.preferred", u"Préféré Nom d'utilisateur"},
        {AppLocale::it, u"app.user.username.preferred", u"Nome utente preferito"},
        // Linked entries.
        {AppLocale::fr, u"common.settings.title", u"Paramètres"},
        {AppLocale::it, u"common.settings.title", u"Impostazioni"},
        {AppLocale::fr, u"mobile.reports.reportListOverview.retry.contactus",
         u"Contacte-nous si le problème persiste après plusieurs essais."},
        {AppLocale::it, u"mobile.reports.reportListOverview.retry.contactus",
         u"Contattaci se il problema persiste dopo aver ripetuto la procedura più volte."},
        // List separators keep their blanks.
        {AppLocale::fr, u"assistant.medicineCard.listSeparator", u", "},
        {AppLocale::fr, u"assistant.medicineCard.listLastSeparator", u" et "},
        {AppLocale::it, u"assistant.medicineCard.listSeparator", u", "},
        {AppLocale::it, u"assistant.medicineCard.listLastSeparator", u" e "},
        // Braces that are no parameters, and a closing backslash.
        {AppLocale::fr, u"browserExtension.settings.microphone.grantedDetail",
         u"Tu peux maintenant dicter tes messages à l’assistant. Pour le désactiver, accède aux {paramètres du "
         u"navigateur}."},
        {AppLocale::it, u"browserExtension.settings.siteAccess.manageDetail",
         u"Verifica o modifica l'accesso alle pagine nelle {impostazioni del browser}."},
        {AppLocale::fr, u"common.settings.dictionary.validation.unsupportedCharacters",
         u"Les caractères suivants ne sont pas pris en charge : < > { } [ ] \\"},
        {AppLocale::it, u"common.settings.dictionary.validation.unsupportedCharacters",
         u"I seguenti caratteri non sono supportati: < > { } [ ] \\"},
        // The permissions title breaks after the product word.
        {AppLocale::fr, u"desktop.permissions.title", u"Accorde des autorisations à quorvane\nsur ton ordinateur"},
        {AppLocale::it, u"desktop.permissions.title", u"Concedi i permessi a quorvane\nsul tuo computer"},
        // Present and empty: not a fallback to German.
        {AppLocale::fr, u"app.auth.signIn.termsAgreement.suffix", u""},
        {AppLocale::it, u"app.auth.signIn.termsAgreement.suffix", u""},
    };
    for (const Case &c : cases) {
        const QString key = QString::fromUtf16(c.key);
        // No arguments are passed, so braces that were mistaken for a parameter would make the
        // builder refuse the call. Converting both sides to UTF-8 lets a failure print as readable
        // text.
        EXPECT_EQ(text(root(c.locale), key).toStdString(), QString::fromUtf16(c.expected).toStdString())
            << c.locale.toString().toStdString() << " " << key.toStdString();
    }
}

TEST_F(FrenchAndItalian, EntriesWithParametersInsertTheirValues)
{
    // These two values come from the typed accessors and are then inserted through the flat
    // lookup. The French tab name is thus checked along the way: the row expects "Impossible de
    // charger Dictée.", which fails if either route gives another text.
    const QString dictationTab = root(AppLocale::fr).desktop().tabs().dictation();
    const QString snippetsIt = root(AppLocale::it).desktop().textSnippets().title();
    struct Case {
        AppLocale locale;
        const char *key;
        Arguments arguments;
        QString expected;
    };
    // Each language puts the value where its own sentence needs it: the version stands in the
    // middle of "Quorvane 2.4.1 est disponible." and at the end of "È disponibile Quorvane
    // 2.4.1.". Parameter names do not change with the language, and a wrong name leaves the real
    // parameter without a value.
    const Case cases[] = {
        {AppLocale::fr, "app.warn.empty", {{"attribute", TextArg("Mot")}}, "Le champ Mot ne peut pas être vide."},
        {AppLocale::it, "app.warn.empty", {{"attribute", TextArg("Parola")}}, "Il campo Parola non può essere vuoto."},
        {AppLocale::fr, "common.settings.loading.failed.message", {{"field", TextArg(dictationTab)}},
         "Impossible de charger Dictée."},
        {AppLocale::it, "common.settings.update.failed.message", {{"field", TextArg(snippetsIt)}},
         "Impossibile aggiornare Frammenti di testo. Controlla la connessione e riprova."},
        {AppLocale::fr, "common.settings.update.failed.message", {{"field", TextArg("Sons de dictée")}},
         "La mise à jour de Sons de dictée a échoué. Vérifie ta connexion et réessaie."},
        {AppLocale::fr, "desktop.update.message.availableVersion", {{"version", TextArg("2.4.1")}},
         "Quorvane 2.4.1 est disponible."},
        {AppLocale::it, "desktop.update.message.availableVersion", {{"version", TextArg("2.4.1")}},
         "È disponibile Quorvane 2.4.1."},
        {AppLocale::fr, "desktop.update.tooltip.availableVersion", {{"version", TextArg("2.4.1")}},
         "La mise à jour 2.4.1 est disponible. Clique pour la télécharger."},
        {AppLocale::it, "desktop.update.tooltip.availableVersion", {{"version", TextArg("2.4.1")}},
         "È disponibile l’aggiornamento 2.4.1. Fai clic per scaricarlo."},
        {AppLocale::fr, "desktop.onboarding.shortcut.indicator", {{"shortcut", TextArg("Ctrl+Alt")}},
         "Maintiens Ctrl+Alt et parle"},
        {AppLocale::it, "desktop.onboarding.doubleTap.indicator", {{"shortcut", TextArg("Ctrl+Alt")}},
         "Premi due volte Ctrl+Alt per provare"},
        // Entries that quote another entry of the same locale.
        {AppLocale::fr, "app.backTo", {{"previous_step", TextArg("Profil")}}, "Retour à Profil"},
        {AppLocale::it, "app.backTo", {{"previous_step", TextArg("Profilo")}}, "Indietro a Profilo"},
        {AppLocale::fr, "assistant.medicineCard.detailsByMedicineLabel", {{"title", TextArg("X")}},
         "Détails par médicament : X"},
        {AppLocale::it, "assistant.medicineCard.detailsLabel", {{"title", TextArg("X")}}, "Altri dettagli per X"},
        // French adds the hour sign, Italian the value alone.
        {AppLocale::fr, "app.datetime.timestamp", {{"timestamp", TextArg("14")}}, "14 h"},
        {AppLocale::it, "app.datetime.timestamp", {{"timestamp", TextArg("14")}}, "14"},
        {AppLocale::fr, "common.reports.reportActionMenu.reportInfo", {{"edited_at", TextArg("3 mars")}},
         "Dernière modification: \n3 mars"},
        {AppLocale::it, "common.reports.reportActionMenu.reportInfo", {{"edited_at", TextArg("3 marzo")}},
         "Ultima modifica: \n3 marzo"},
        {AppLocale::fr, "desktop.update.message.directLink", {{"link", TextArg("https://x.test")}},
         "Lien direct: https://x.test"},
    };
    for (const Case &c : cases) {
        // The key is a plain literal here and goes through fromUtf8 for the lookup, while the
        // failure message prints it directly.
        EXPECT_EQ(text(root(c.locale), QString::fromUtf8(c.key), c.arguments).toStdString(), c.expected.toStdString())
            << c.locale.toString().toStdString() << " " << c.key;
    }
}

TEST_F(FrenchAndItalian, RichEntriesPlaceTheCallersSpanBetweenFixedSpans)
{
    // Holds the fixed text on either side of the caller's span. The blanks next to the span belong
    // to these parts, since the span itself adds none.
    struct Case {
        AppLocale locale;
        const char *key;
        QString before;
        QString after;
    };
    const Case cases[] = {
        {AppLocale::fr, "desktop.onboarding.shortcut.description", "Maintiens ", " enfoncé."},
        {AppLocale::fr, "desktop.onboarding.practice.hint", "Clique ici, puis maintiens ", " , parle et relâche."},
        {AppLocale::fr, "desktop.onboarding.selection.translationDescription", "Sélectionne le texte. Maintiens ",
         " et dis à quorvane : « Traduis le texte en anglais »"},
        {AppLocale::it, "desktop.onboarding.shortcut.description", "Tieni premuto ", "."},
        {AppLocale::it, "desktop.onboarding.doubleTap.description", "Premi due volte ",
         " per avviare la dettatura a mani libere."},
        {AppLocale::it, "desktop.onboarding.selection.description", "Seleziona il testo. Tieni premuto ",
         " e di’ a quorvane: “Rendi il testo più diretto”"},
    };
    // Built from two children without a text of its own, like a key combination drawn as separate
    // caps. One object serves all rows, which works because rich() places it without changing it.
    const TextSpanPtr shortcut = std::make_shared<const TextSpan>(std::nullopt,
                                                                  QList<TextSpanPtr>{makeTextSpan("⌃"), makeTextSpan("⌥")});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.locale.toString().toStdString() + " " + c.key);
        const std::optional<CatalogueEntry> entry = root(c.locale)[QString::fromUtf8(c.key)];
        // Checks both presence and kind, in that order, so the dereference and the std::get below
        // are valid. A plain text under this key stops the test with a clear failure.
        ASSERT_TRUE(entry && std::holds_alternative<EntryBuilder>(*entry));
        const TextSpanPtr rich = std::get<EntryBuilder>(*entry).rich({{"shortcut", shortcut}});
        ASSERT_EQ(rich->children().size(), 3);
        EXPECT_FALSE(rich->text().has_value());
        EXPECT_EQ(rich->children()[0]->toPlainText().toStdString(), c.before.toStdString());
        // Compares pointers: the very span passed in must be the middle child, not a copy with the
        // same content.
        EXPECT_EQ(rich->children()[1], shortcut);
        EXPECT_EQ(rich->children()[2]->toPlainText().toStdString(), c.after.toStdString());
    }

    const TextSpanPtr label = makeTextSpan("Aspirin");
    const TextSpanPtr reason = makeTextSpan("?");
    // This entry turns the pattern round, with two caller spans and one fixed separator between
    // them. French sets a blank before the colon and Italian does not, so the separator shows
    // which table answered.
    for (const auto &[locale, separator] : {std::pair{AppLocale::fr, QString(" : ")}, std::pair{AppLocale::it, QString(": ")}}) {
        const std::optional<CatalogueEntry> row = root(locale)[u"assistant.unchecked.row"];
        ASSERT_TRUE(row && std::holds_alternative<EntryBuilder>(*row));
        // Both parameters need a span, even the one-character reason, because a rich entry refuses
        // plain text for them.
        const TextSpanPtr rich = std::get<EntryBuilder>(*row).rich({{"label", label}, {"reason", reason}});
        ASSERT_EQ(rich->children().size(), 3);
        EXPECT_EQ(rich->children()[0], label);
        EXPECT_EQ(rich->children()[1]->toPlainText().toStdString(), separator.toStdString());
        EXPECT_EQ(rich->children()[2], reason);
    }
}

TEST_F(FrenchAndItalian, PluralFormsFollowEachLanguagesRule)
{
    // French takes `one` for 0 and for every count whose whole part is 1; Italian for 1 alone.
    const double counts[] = {0, 1, 1.5, 2, -1};
    // The selector names the parameter that takes the count, which differs between entries
    // ("count", "n", "num_characters"). The fixed arguments hold what stays the same for the row,
    // such as the character type.
    struct Case {
        AppLocale locale;
        const char *key;
        const char *selector;
        Arguments fixed;
        QStringList expected; // one text per count above
    };
    // A form may leave the number out. French "une source web" therefore answers for 0, 1 and 1.5
    // alike, and the French character rule writes a literal 1 for these counts. The rating has a
    // separate text for 0, which wins over the French singular. -1 takes the plural in both
    // languages.
    const Case cases[] = {
        {AppLocale::fr, "assistant.webSearch.sourceCount", "count", {},
         {"0 source", "1 source", "1.5 source", "2 sources", "-1 sources"}},
        {AppLocale::it, "assistant.webSearch.sourceCount", "count", {},
         {"0 fonti", "1 fonte", "1.5 fonti", "2 fonti", "-1 fonti"}},
        {AppLocale::fr, "common.reports.reportRating.rateInfo.result", "n", {},
         {"Aucune note", "1 étoile", "1.5 étoile", "2 étoiles", "-1 étoiles"}},
        {AppLocale::it, "common.reports.reportRating.rateInfo.result", "n", {},
         {"Nessuna valutazione", "1 stella", "1.5 stelle", "2 stelle", "-1 stelle"}},
        {AppLocale::fr, "assistant.toolStatus.summaryWebSources", "count", {},
         {"une source web", "une source web", "une source web", "2 sources web", "-1 sources web"}},
        {AppLocale::it, "assistant.toolStatus.summaryWebSources", "count", {},
         {"0 fonti web", "1 fonte web", "1.5 fonti web", "2 fonti web", "-1 fonti web"}},
        {AppLocale::fr, "app.auth.password.requirements.atLeast.numCharacters", "num_characters",
         {{"character_type", TextArg("spécial")}},
         {"1 caractère spécial", "1 caractère spécial", "1 caractère spécial", "2 caractères spécial",
          "-1 caractères spécial"}},
        {AppLocale::it, "app.auth.password.requirements.atLeast.numCharacters", "num_characters",
         {{"character_type", TextArg("speciale")}},
         {"0 caratteri di tipo speciale", "1 carattere di tipo speciale", "1.5 caratteri di tipo speciale",
          "2 caratteri di tipo speciale", "-1 caratteri di tipo speciale"}},
        {AppLocale::it, "assistant.medicineCard.check.morePassages", "count", {},
         {"altre 0 menzioni", "1 altra menzione", "altre 1.5 menzioni", "altre 2 menzioni", "altre -1 menzioni"}},
    };
    for (const Case &c : cases) {
        for (size_t i = 0; i < std::size(counts); ++i) {
            // Copies the fixed arguments for each count, so the values of one round do not reach
            // the next and the table stays as written.
            Arguments arguments = c.fixed;
            arguments.insert(QString::fromUtf8(c.selector), TextArg(counts[i]));
            EXPECT_EQ(text(root(c.locale), QString::fromUtf8(c.key), arguments).toStdString(),
                      c.expected[qsizetype(i)].toStdString())
                << c.locale.toString().toStdString() << " " << c.key << " with " << counts[i];
        }
    }

    // The linked requirement text follows the same plural choice as the entry it quotes.
    const Translations &fr = root(AppLocale::fr);
    const Translations &it = root(AppLocale::it);
    // Passes the count as an int, where the table above uses doubles, so whole numbers of both
    // types go through the plural choice.
    const auto message = [](const Translations &t, int count, const char *type) {
        return text(t, "app.auth.password.requirements.atLeast.message",
                    {{"character_type", TextArg(type)}, {"num_characters", TextArg(count)}})
            .toStdString();
    };
    // The count travels through the outer entry to the quoted one. With 0 the French rule picks
    // the singular, whose text has a fixed 1, hence "au moins 1 caractère spécial"; with 8 the
    // plural form inserts the number itself.
    EXPECT_EQ(message(fr, 0, "spécial"), "au moins 1 caractère spécial");
    EXPECT_EQ(message(fr, 8, "spécial"), "au moins 8 caractères spécial");
    EXPECT_EQ(message(it, 1, "speciale"), "almeno 1 carattere di tipo speciale");
    // The same 0 in Italian picks the plural form, which does insert the number. Together with the
    // French line for 0, this shows that the quoted entry follows its own language's rule.
    EXPECT_EQ(message(it, 0, "speciale"), "almeno 0 caratteri di tipo speciale");
}

// Swallows reported errors and counts them, so a test can let a whole sequence run and assert at
// the end that nothing was reported.
class ErrorCounter : public ErrorReporter {
public:
    void captureHandledError(std::exception_ptr, const QString &) override { ++count; }
    int count = 0;
};

// A screen built from the catalogue: it shows its texts again whenever the provider
// above it hands out another root.
class SnippetsHeader : public QWidget {
public:
    // The child widgets get this widget as parent, and Qt deletes them with it. The labels stay
    // empty until attach() is called, because the texts depend on a provider that does not exist
    // yet at this point.
    SnippetsHeader()
        : _title(new QLabel(this)),
          _add(new QPushButton(this)),
          _failure(new QLabel(this))
    {
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(_title);
        layout->addWidget(_add);
        layout->addWidget(_failure);
    }

    // Call this once the provider has been placed above the widget, since showTexts() finds its
    // root by starting from the widget itself. A second call would add a second connection and set
    // the texts twice per change.
    void attach(const TranslationProvider &provider)
    {
        // The signal reports later changes, so the first texts need the direct call below. With
        // this widget as receiver, Qt drops the connection when the widget is destroyed.
        connect(&provider, &TranslationProvider::translationsChanged, this, &SnippetsHeader::showTexts);
        showTexts();
    }

    QString title() const { return _title->text(); }
    QString add() const { return _add->text(); }
    QString failure() const { return _failure->text(); }

private:
    void showTexts()
    {
        // Asks for the root anew on each change. A reference kept from an earlier call would go on
        // giving the texts of the previous language.
        const Translations &t = Translations::of(this);
        _title->setText(t.desktop().textSnippets().title());
        _add->setText(t.desktop().textSnippets().add());
        // Feeds one catalogue text into another as its value. Both come from the same root, so a
        // switch changes the sentence and the name inside it together.
        _failure->setText(t.common().settings().loading().failed().message(t.desktop().textSnippets().title()));
    }

    // Plain pointers without ownership; the parent relation set in the constructor governs their
    // lifetime.
    QLabel *_title;
    QPushButton *_add;
    QLabel *_failure;
};

TEST(FrenchAndItalianScreens, SwitchingBetweenFrenchAndItalianRetextsTheScreen)
{
    // The settings read this list through a lambda that captures it by reference. Assigning a new
    // list and then announcing the change below plays the part of a user changing the system
    // languages; without the announcement the test would not expect a switch.
    QStringList preferred{"fr-CH", "de-CH"};
    ErrorCounter errors;
    LocaleSettings settings(errors, [&preferred] { return preferred; });
    // "fr-CH" comes first and resolves to French by its language, although "de-CH" is also
    // offered. Waiting for the task here means the first root is in place before the screen asks
    // for texts.
    ASSERT_EQ(test::runTask(settings.useDeviceLocale()), AppLocale::fr);

    auto *screen = new SnippetsHeader;
    TranslationProvider provider(settings, screen);
    // The order of these three steps matters: the provider needs the screen to be constructed, and
    // attach() needs the provider, because it reads texts right away.
    screen->attach(provider);

    EXPECT_EQ(screen->title(), "Modèles de texte");
    EXPECT_EQ(screen->add(), "Ajouter un modèle");
    EXPECT_EQ(screen->failure(), "Impossible de charger Modèles de texte.");
    EXPECT_EQ(provider.toolkitLocale().language(), QLocale::French);
    // Remembers the address of the French root, to be compared after the detour through Italian.
    const Translations *french = settings.rootOf(AppLocale::fr);

    preferred = {"it-IT", "fr-FR"};
    settings.devicePreferredLocalesChanged();
    // The switch completes later, so the event loop has to run until the new title appears. Later
    // checks make sense only after that, which is why a timeout ends the test. The title is set
    // first in showTexts(), in the same call as the other two texts.
    ASSERT_TRUE(test::pumpUntil([&] { return screen->title() == "Frammenti di testo"; }));
    EXPECT_EQ(screen->add(), "Aggiungi frammento");
    EXPECT_EQ(screen->failure(), "Impossibile caricare Frammenti di testo.");
    EXPECT_EQ(provider.locale(), AppLocale::it);
    // The toolkit's own locale must move along with the catalogue, or Qt would format by one
    // language while the labels show another.
    EXPECT_EQ(provider.toolkitLocale().language(), QLocale::Italian);

    // Back to French: the root built before serves again.
    preferred = {"fr-BE"};
    settings.devicePreferredLocalesChanged();
    ASSERT_TRUE(test::pumpUntil([&] { return screen->title() == "Modèles de texte"; }));
    EXPECT_EQ(screen->failure(), "Impossible de charger Modèles de texte.");
    // Compares addresses, not content: a French root built a second time would show the same texts
    // and still fail here.
    EXPECT_EQ(&provider.translations(), french);
    // Checked last, so it covers the first load and both switches. A failed load that was reported
    // and then covered by a fallback would show up in this count.
    EXPECT_EQ(errors.count, 0);
}

} // namespace
} // namespace qv

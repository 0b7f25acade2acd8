// The generated catalogue: key set, flat lookup on every root, typed tree against lookup.

#include "packages/localization/generated/translations.h"
#include "packages/localization/generated/typed_reads.h"
#include "packages/localization/localization_errors.h"

#include <gtest/gtest.h>

namespace qv {

const Catalogue &appCatalogue();

namespace {

Arguments sampleArguments(const EntryBuilder &builder, double count)
{
    Arguments arguments;
    for (const QString &name : builder.parameters()) {
        if (builder.kind() == EntryKind::Rich) {
            arguments.insert(name, makeTextSpan(QStringLiteral("<%1>").arg(name)));
        } else if (builder.kind() == EntryKind::Plural || name == u"num_characters") {
            arguments.insert(name, TextArg(count));
        } else {
            arguments.insert(name, TextArg(QStringLiteral("<%1>").arg(name)));
        }
    }
    return arguments;
}

std::vector<std::unique_ptr<Translations>> allRoots()
{
    std::vector<std::unique_ptr<Translations>> roots;
    roots.push_back(std::make_unique<Translations>());
    roots.push_back(std::make_unique<TranslationsEn>());
    roots.push_back(std::make_unique<TranslationsFr>());
    roots.push_back(std::make_unique<TranslationsIt>());
    return roots;
}

// English leaves out texts no screen of ours reads; those fall back to German.
TEST(Catalogue, GermanAndEnglishRootsAnswerEveryKey)
{
    const KeySet &keys = *appCatalogue().keys;
    ASSERT_EQ(keys.count, 1088);
    EXPECT_TRUE(catalogueProblems().isEmpty()) << catalogueProblems().join(u'\n').toStdString();
    const Translations de;
    const TranslationsEn en;
    for (int k = 0; k < keys.count; ++k) {
        const QString key = QString::fromRawData(reinterpret_cast<const QChar *>(keys.keys[k].data()),
                                                 qsizetype(keys.keys[k].size()));
        EXPECT_TRUE(de[key].has_value()) << key.toStdString();
        EXPECT_TRUE(en[key].has_value()) << key.toStdString();
    }
}

// Every typed getter, on every root, gives what the flat lookup gives for its key.
TEST(Catalogue, TypedTreeAgreesWithFlatLookup)
{
    const auto reads = typedReads();
    ASSERT_FALSE(reads.empty());
    for (const auto &root : allRoots()) {
        const CatalogueRoot &flat = *root;
        for (const TypedRead &read : reads) {
            SCOPED_TRACE(read.key.toStdString() + " on " + root->meta().locale.toString().toStdString());
            if (read.map) {
                EXPECT_FALSE(flat[read.key].has_value());
                const TextMap map = std::get<TextMap>(read.read(*root, {}));
                for (const auto &[name, text] : map) {
                    const QString memberKey = read.key + u'.' + name;
                    EXPECT_EQ(std::get<QString>(*flat[memberKey]), text);
                }
                continue;
            }
            const auto entry = flat[read.key];
            ASSERT_TRUE(entry.has_value());
            if (const auto *text = std::get_if<QString>(&*entry)) {
                EXPECT_EQ(std::get<QString>(read.read(*root, {})), *text);
                continue;
            }
            const EntryBuilder &builder = std::get<EntryBuilder>(*entry);
            for (double count : {0.0, 1.0, 2.0}) {
                const Arguments arguments = sampleArguments(builder, count);
                const TypedValue called = read.read(*root, arguments);
                if (builder.kind() == EntryKind::Rich) {
                    EXPECT_EQ(std::get<TextSpanPtr>(called)->toPlainText(), builder.rich(arguments)->toPlainText());
                } else {
                    EXPECT_EQ(std::get<QString>(called), builder.text(arguments));
                }
            }
        }
    }
}

TEST(Catalogue, FlatLookupMatchesWholeKeysOnly)
{
    const TranslationsEn en;
    EXPECT_TRUE(en[u"app.cancel"].has_value());
    EXPECT_TRUE(en[u"desktop.permissions.windows.textInjection.description"].has_value());
    for (const char16_t *missing : {u"App.cancel", u"app.auth", u"common.data.reportTemplateData.type", u"app.cancel ",
                                    u"", u"zzz.unknown"}) {
        EXPECT_FALSE(en[missing].has_value()) << QString::fromUtf16(missing).toStdString();
    }
    const TextMap types = en.common().data().reportTemplateData().type();
    ASSERT_EQ(types.size(), 3);
    EXPECT_EQ(types[0].first, u"Gynecology");
    EXPECT_EQ(types[1].first, u"General");
    EXPECT_EQ(types[2].first, u"Orthopedics");
}

TEST(Catalogue, GroupObjectsAreBuiltOncePerRoot)
{
    const Translations first;
    const TranslationsFr second;
    EXPECT_EQ(&first.app(), &first.app());
    EXPECT_EQ(&first.desktop().onboarding().shortcut(), &first.desktop().onboarding().shortcut());
    EXPECT_NE(static_cast<const void *>(&first.app()), static_cast<const void *>(&second.app()));
    EXPECT_EQ(&first.desktop().root(), &first);
    EXPECT_EQ(&second.desktop().permissions().microphone().root(), &second);
}

// Composed texts quote the root's own locale, also where a translated table
// falls back to a German entry.
TEST(Catalogue, LinkedEntriesReadTheRootsOwnLocale)
{
    for (const auto &root : allRoots()) {
        EXPECT_EQ(root->common().settings().title(), root->app().settings());
        EXPECT_TRUE(root->app().backTo(QStringLiteral("X")).startsWith(root->app().back()));
    }
}

TEST(Catalogue, TranslatedRootsNeedTheirUnitBeforeSyncBuild)
{
    CatalogueUnits units;
    EXPECT_NE(AppLocale(AppLocale::de).buildSync(units), nullptr);
    for (AppLocale::Value locale : {AppLocale::en, AppLocale::fr, AppLocale::it}) {
        EXPECT_THROW(AppLocale(locale).buildSync(units), CatalogueUnitNotLoadedError);
    }
}

} // namespace
} // namespace qv

#include "packages/common/features/dictation/key_combo.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace qv {
namespace {

// What the shortcut editor does with each key the user presses.
KeyCombo pressedInOrder(const QList<LogicalKey> &keys)
{
    QList<LogicalKey> canonical;
    for (LogicalKey key : keys) {
        canonical.append(KeyCombo::canonicalize(key));
    }
    return KeyCombo(canonical);
}

LogicalKey character(char32_t c) { return LogicalKey::forCharacter(c); }

TEST(KeyComboTable, CanonicalKeysLabelsAndTextForm)
{
    const KeyCombo fnDefault = KeyCombo::fn();
    struct Case {
        const char *name;
        // Either the keys pressed in the editor, or a stored text read back.
        std::variant<QList<LogicalKey>, const char *> source;
        const char *serialized;
        const char *label;
        const char *shown; // as the screens show it
        bool hasModifier;
    };
    const Case cases[] = {
        {"shift, control, a pressed", QList{LogicalKey::shiftLeft(), LogicalKey::controlRight(), character(U'A')},
         "8589935090,8589935088,97", "control+shift+a", "Ctrl+Shift+A", true},
        {"the same read back", "8589935090,8589935088,97", "8589935090,8589935088,97", "control+shift+a",
         "Ctrl+Shift+A", true},
        {"meta and alt", QList{LogicalKey::metaLeft(), LogicalKey::altRight()}, "8589935094,8589935092", "cmd+alt",
         "Super+Alt", true},
        {"fn alone", QList{LogicalKey::fn()}, "4294967558", "fn", "Fn", true},
        {"every modifier, display order fixed",
         QList{character(U'b'), LogicalKey::shift(), LogicalKey::alt(), LogicalKey::control(), LogicalKey::meta(),
               LogicalKey::fn()},
         "98,8589935090,8589935092,8589935088,8589935094,4294967558", "fn+cmd+control+alt+shift+b",
         "Fn+Super+Ctrl+Alt+Shift+B", true},
        {"other keys keep their order", QList{character(U'b'), character(U'a'), LogicalKey::control()},
         "98,97,8589935088", "control+b+a", "Ctrl+B+A", true},
        {"a digit", QList{LogicalKey::control(), character(U'1')}, "8589935088,49", "control+1", "Ctrl+1", true},
        {"the space bar", QList{LogicalKey::control(), character(U' ')}, "8589935088,32", "control+ ", "Ctrl+Space",
         true},
        {"a letter beyond ASCII", QList{LogicalKey::alt(), character(U'ä')}, "8589935092,228", "alt+ä", "Alt+Ä", true},
        {"the application's default here", QList{LogicalKey::control(), LogicalKey::meta()}, "8589935088,8589935094",
         "cmd+control", "Super+Ctrl", true},
        {"empty text gives the default", "", "4294967558", "fn", "Fn", true},
        {"unreadable text gives the default", "x", "4294967558", "fn", "Fn", true},
        {"two commas give the default", ",,", "4294967558", "fn", "Fn", true},
        {"an id too large to read gives the default", "99999999999999999999", "4294967558", "fn", "Fn", true},
        {"a side variant is kept as stored", "8589934848", "8589934848", "control", "Ctrl", true},
        {"the right Super key as stored", "8589934855", "8589934855", "cmd", "Super", true},
        {"a repeated id counts once", "97,97", "97", "a", "A", false},
        {"unreadable pieces are dropped", "97, x ,8589935094,", "97,8589935094", "cmd+a", "Super+A", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const KeyCombo combo = std::holds_alternative<const char *>(c.source)
            ? KeyCombo::deserialize(QString::fromUtf8(std::get<const char *>(c.source)), fnDefault)
            : pressedInOrder(std::get<QList<LogicalKey>>(c.source));
        EXPECT_EQ(combo.serialize(), c.serialized);
        EXPECT_EQ(combo.label(), c.label);
        EXPECT_EQ(combo.labels().join(QLatin1Char('+')), c.label);
        EXPECT_EQ(combo.shownLabel(), QString::fromUtf8(c.shown));
        EXPECT_EQ(combo.shownLabels().join(QLatin1Char('+')), QString::fromUtf8(c.shown));
        EXPECT_EQ(combo.hasModifier(), c.hasModifier);
        EXPECT_EQ(KeyCombo::deserialize(combo.serialize(), KeyCombo::control()), combo);
    }
}

TEST(KeyComboTable, KeysAndTheirLabels)
{
    const std::pair<LogicalKey, const char *> cases[] = {
        {LogicalKey::control(), "Control"}, {LogicalKey::shift(), "Shift"}, {LogicalKey::alt(), "Alt"},
        {LogicalKey::meta(), "Meta"},       {LogicalKey::fn(), "Fn"},       {character(U'a'), "A"},
        {character(U'Ä'), "Ä"},             {character(U' '), " "},         {LogicalKey(99999999999), ""},
    };
    for (const auto &[key, label] : cases) {
        EXPECT_EQ(key.keyLabel(), QString::fromUtf8(label)) << key.id();
    }
    EXPECT_EQ(character(U'A'), LogicalKey(97));
    EXPECT_EQ(character(U'Ä').id(), 0xE4);
    for (LogicalKey side : {LogicalKey::controlLeft(), LogicalKey::controlRight(), LogicalKey::shiftLeft(),
                            LogicalKey::shiftRight(), LogicalKey::altLeft(), LogicalKey::altRight(),
                            LogicalKey::metaLeft(), LogicalKey::metaRight()}) {
        EXPECT_TRUE(KeyCombo::isModifier(side)) << side.id();
        EXPECT_NE(KeyCombo::canonicalize(side), side);
    }
    EXPECT_FALSE(KeyCombo::isModifier(character(U'a')));
    EXPECT_EQ(KeyCombo::canonicalize(character(U'a')), character(U'a'));
}

TEST(KeyComboEquality, TheSameKeysInAnyOrderAreEqual)
{
    const KeyCombo forward({LogicalKey::control(), LogicalKey(97)});
    const KeyCombo backward({LogicalKey(97), LogicalKey::control()});
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(qHash(forward), qHash(backward));
    EXPECT_EQ(forward.hashCode(), qHash(LogicalKey::control()) ^ qHash(LogicalKey(97)));
    EXPECT_NE(forward.serialize(), backward.serialize());

    EXPECT_NE(forward, KeyCombo::control());
    EXPECT_NE(KeyCombo::control(), KeyCombo({LogicalKey::controlLeft()}));
    EXPECT_NE(KeyCombo({LogicalKey(97), LogicalKey(98)}), KeyCombo({LogicalKey(97), LogicalKey(99)}));
    EXPECT_EQ(KeyCombo({LogicalKey(97), LogicalKey(97)}), KeyCombo({LogicalKey(97)}));
}

class RecordingAnalytics : public AnalyticsService {
public:
    QCoro::Task<void> logEvent(QString name, std::optional<AnalyticsParameters> parameters) override
    {
        events.push_back({std::move(name), parameters.value_or(AnalyticsParameters{})});
        co_return;
    }
    std::vector<std::pair<QString, AnalyticsParameters>> events;
};

TEST(PushToTalkShortcutService, StartsWithTheDefaultAndTellsOnlyRealChanges)
{
    auto analytics = std::make_shared<RecordingAnalytics>();
    PushToTalkShortcutService declared(analytics);
    EXPECT_EQ(declared.combo().value(), KeyCombo::control());
    EXPECT_EQ(declared.defaultCombo(), KeyCombo::control());
    EXPECT_FALSE(declared.capturing().value());

    PushToTalkShortcutService service(analytics, KeyCombo::fn());
    EXPECT_EQ(service.combo().value(), KeyCombo::fn());
    EXPECT_EQ(KeyCombo::deserialize(u"", service.defaultCombo()), KeyCombo::fn());

    std::vector<QString> told;
    StreamSubscription listener =
        service.combo().changes().listen([&](const KeyCombo &combo) { told.push_back(combo.label()); });

    const KeyCombo controlA({LogicalKey::control(), LogicalKey(97)});
    service.change(controlA);
    service.change(KeyCombo({LogicalKey(97), LogicalKey::control()}));
    service.combo().setValue(controlA);
    EXPECT_EQ(told, std::vector<QString>{"control+a"});

    // Saving the same combination again is still a choice the user made.
    test::pumpPending();
    ASSERT_EQ(analytics->events.size(), 2u);
    const AnalyticsParameters expected{{QStringLiteral("shortcut"), QStringLiteral("control+a")}};
    for (const auto &[name, parameters] : analytics->events) {
        EXPECT_EQ(name, "shortcut_changed");
        EXPECT_EQ(parameters, expected);
    }
}

} // namespace
} // namespace qv

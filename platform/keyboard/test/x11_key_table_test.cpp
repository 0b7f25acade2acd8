#include "platform/keyboard/real/x11_key_table.h"

#include <X11/keysym.h>

#include <gtest/gtest.h>

namespace {

using namespace qv::platform;

TEST(X11KeyTable, ModifierKeysReportTheirSideAndFlag)
{
    struct Case {
        unsigned long keysym;
        quint16 keyCode;
        ModifierFlag flag;
    };
    const Case cases[] = {
        {XK_Control_L, 59, ModifierFlag::Control}, {XK_Control_R, 62, ModifierFlag::Control},
        {XK_Shift_L, 56, ModifierFlag::Shift},     {XK_Shift_R, 60, ModifierFlag::Shift},
        {XK_Alt_L, 58, ModifierFlag::Option},      {XK_ISO_Level3_Shift, 61, ModifierFlag::Option},
        {XK_Super_L, 55, ModifierFlag::Command},   {XK_Super_R, 54, ModifierFlag::Command},
        {x11::kKeysymFn, 63, ModifierFlag::Function},
    };
    for (const Case &c : cases) {
        const auto modifier = x11::modifierForKeysym(c.keysym);
        ASSERT_TRUE(modifier) << c.keysym;
        EXPECT_EQ(modifier->keyCode, c.keyCode) << c.keysym;
        EXPECT_EQ(modifier->flag, c.flag) << c.keysym;
        EXPECT_EQ(x11::virtualKeyForKeysym(c.keysym), c.keyCode);
        EXPECT_FALSE(x11::charactersForKeysym(c.keysym)) << "modifiers type nothing";
    }
    EXPECT_FALSE(x11::modifierForKeysym(XK_a));
    EXPECT_FALSE(x11::modifierForKeysym(XK_Caps_Lock)) << "caps lock is no modifier of a combination";
}

TEST(X11KeyTable, KeysTypeWhatTheirUnshiftedKeysymSays)
{
    const std::pair<unsigned long, std::optional<QString>> cases[] = {
        {XK_a, QStringLiteral("a")},
        {XK_5, QStringLiteral("5")},
        {XK_space, QStringLiteral(" ")},
        {XK_adiaeresis, QStringLiteral("ä")},
        {0x010003b1UL, QStringLiteral("α")}, // a Unicode keysym
        {XK_Tab, QStringLiteral("\t")},
        {XK_Return, QStringLiteral("\r")},
        {XK_F1, std::nullopt},
        {XK_Home, std::nullopt},
        {0x01ffffffUL, std::nullopt}, // beyond Unicode
    };
    for (const auto &[keysym, characters] : cases) {
        EXPECT_EQ(x11::charactersForKeysym(keysym), characters) << keysym;
    }
}

TEST(X11KeyTable, TheCopyAndPasteKeysMapBothWays)
{
    EXPECT_EQ(x11::keysymForVirtualKey(VirtualKey::c), XK_c);
    EXPECT_EQ(x11::keysymForVirtualKey(VirtualKey::v), XK_v);
    EXPECT_EQ(x11::keysymForVirtualKey(VirtualKey::insert), XK_Insert) << "a terminal's paste";
    EXPECT_EQ(x11::virtualKeyForKeysym(XK_c), VirtualKey::c);
    EXPECT_EQ(x11::virtualKeyForKeysym(XK_v), VirtualKey::v);
    EXPECT_EQ(x11::virtualKeyForKeysym(XK_Insert), VirtualKey::insert);
    EXPECT_EQ(x11::keysymForVirtualKey(VirtualKey::unknown), 0UL);
    EXPECT_EQ(x11::virtualKeyForKeysym(XK_F13), VirtualKey::unknown);
}

} // namespace

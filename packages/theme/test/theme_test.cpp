#include "packages/theme/fonts.h"
#include "packages/theme/theme_data.h"
#include "testkit/keyboard.h"
#include "testkit/pixels.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace qv;

TEST(Theme, FixedTypeScaleKeepsDesktopSizesAndLetsTheBaseVariantTweak)
{
    ThemedRoot desktop(ThemeDataContainer::desktop());
    ThemedRoot base(ThemeDataContainer::main());
    auto *desktopChild = new QWidget(&desktop);
    auto *baseChild = new QWidget(&base);
    const TextStyle style = themeOf(desktopChild).typography[TextSlot::bodyMedium];

    EXPECT_TRUE(fixedTypeScale(desktopChild));
    EXPECT_EQ(FixedTypeScaleStyle::tweak(style, desktopChild, 30, 700), style);

    EXPECT_FALSE(fixedTypeScale(baseChild));
    const TextStyle tweaked = FixedTypeScaleStyle::tweak(style, baseChild, 30, std::nullopt);
    EXPECT_EQ(tweaked.size, 30);
    EXPECT_EQ(tweaked.weight, style.weight);
    EXPECT_EQ(tweaked.color, style.color);
}

TEST(Theme, OnErrorIsTheErrorOrangeItself)
{
    for (const ThemeDataContainer &theme : {ThemeDataContainer::desktop(), ThemeDataContainer::main()}) {
        EXPECT_EQ(theme.colorScheme.error, QColor(0xFC, 0x64, 0x2D));
        EXPECT_EQ(theme.colorScheme.onError, theme.colorScheme.error);
        EXPECT_EQ(theme.colorScheme.primary, QColor(0x48, 0x48, 0x48));
        EXPECT_EQ(theme.colorScheme.outline, QColor(181, 181, 181));
    }
}

TEST(Theme, TheBundledTypefaceComesWithItsLicenceAndSetsTitles)
{
    ASSERT_TRUE(registerBundledFonts());
    EXPECT_TRUE(bundledFontLicence().contains(QStringLiteral("SIL OPEN FONT LICENSE")));
    ThemedRoot root(ThemeDataContainer::desktop());
    auto *label = new QLabel(QStringLiteral("Get started."), &root);
    applyTextStyle(label, TextSlot::titleMedium);
    const QFontInfo info(label->font());
    EXPECT_EQ(info.family(), QString::fromLatin1(kBrandFontFamily));
    EXPECT_EQ(info.pixelSize(), 20);
    EXPECT_EQ(info.weight(), QFont::DemiBold);
}

// The style sheet really draws the desktop filled button: black, white label, 40 high.
TEST(Theme, DesktopFilledButtonIsBlackWithAWhiteLabel)
{
    ThemedRoot root(ThemeDataContainer::desktop());
    auto *layout = new QVBoxLayout(&root);
    auto *button = new QPushButton(QStringLiteral("Log in"), &root);
    setButtonVariant(button, ButtonVariant::filled);
    layout->addWidget(button);
    root.resize(200, 80);
    root.show();
    const QImage image = root.grab().toImage();
    const QPoint centre = button->geometry().center();
    // Left of the label, inside the rounded body.
    EXPECT_EQ(image.pixelColor(button->geometry().left() + 14, centre.y()), QColor(Qt::black));
    EXPECT_GE(button->height(), 40);
    bool whiteInside = false;
    for (int x = button->geometry().left() + 20; x < button->geometry().right() - 20; ++x) {
        whiteInside = whiteInside || image.pixelColor(x, centre.y()).lightness() > 200;
    }
    EXPECT_TRUE(whiteInside) << "the label is drawn in white";
}

// The keyboard focus shows as a ring in the theme's accent outside each kind of control,
// apart from it by a gap: the ring's pixels stand out from what lies there without it by
// at least 3:1 all around, on the black filled button as on a white field, and nothing
// is drawn inside the control (the platform's own rectangle, navy on black, is gone).
TEST(Theme, TheFocusRingStandsOutAroundEveryKindOfControl)
{
    const ThemeDataContainer theme = ThemeDataContainer::desktop();
    EXPECT_GE(test::contrast(theme.focusRing.color, theme.colorScheme.surface), 3.0);
    EXPECT_GE(theme.focusRing.gap, 2) << "a ground-coloured gap parts the ring from dark controls";

    ThemedRoot root(ThemeDataContainer::desktop());
    auto *layout = new QVBoxLayout(&root);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    struct Case {
        const char *name;
        QWidget *control;
    };
    auto *filled = new QPushButton(QStringLiteral("Log in"), &root);
    setButtonVariant(filled, ButtonVariant::filled);
    auto *text = new QPushButton(QStringLiteral("Cancel"), &root);
    setButtonVariant(text, ButtonVariant::text);
    auto *outlined = new QPushButton(QStringLiteral("Change shortcut"), &root);
    setButtonVariant(outlined, ButtonVariant::outlined);
    auto *combo = new QComboBox(&root);
    combo->addItems({QStringLiteral("English"), QStringLiteral("Deutsch")});
    combo->setStyleSheet(QStringLiteral("QComboBox { border: 1px solid #B5B5B5; border-radius: 12px; padding: 6px; }"));
    auto *check = new QCheckBox(&root);
    const std::vector<Case> cases = {
        {"filled button", filled}, {"text button", text},   {"outlined button", outlined},
        {"text field", new QLineEdit(&root)}, {"dropdown", combo}, {"check box", check},
    };
    for (const Case &c : cases) {
        layout->addWidget(c.control);
    }
    root.resize(320, 480);
    ASSERT_TRUE(test::activate(&root));
    const int reach = theme.focusRing.reach();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.control->setFocus(Qt::TabFocusReason);
        test::pumpPending();
        const QImage focused = root.grab().toImage();
        c.control->clearFocus();
        test::pumpPending();
        const QImage unfocused = root.grab().toImage();
        const QRect box = c.control->geometry();
        EXPECT_GE(test::frameContrast(focused, unfocused, box, reach), 3.0);
        // Inside, the control looks as it does without the focus (a field's border aside;
        // the ring's rounded corners pass through the corners of the control's box).
        if (!qobject_cast<QLineEdit *>(c.control)) {
            const int corner = qMin(box.width(), box.height()) / 2;
            const QRect inner = box.adjusted(corner, 2, -corner, -2);
            EXPECT_EQ(focused.copy(inner), unfocused.copy(inner));
        }
    }
}

// As browsers do, a click hides the ring until the next key; a text field keeps it, as
// it shows where typing goes.
TEST(Theme, AClickHidesTheRingUntilAKeyExceptOnATextField)
{
    ThemedRoot root(ThemeDataContainer::desktop());
    auto *layout = new QVBoxLayout(&root);
    auto *button = new QPushButton(QStringLiteral("Add"), &root);
    setButtonVariant(button, ButtonVariant::filled);
    auto *field = new QLineEdit(&root);
    layout->addWidget(button);
    layout->addWidget(field);
    root.resize(240, 160);
    ASSERT_TRUE(test::activate(&root));
    const auto ring = [&] { return root.focusRings().frame(); };

    QTest::mouseClick(button, Qt::LeftButton);
    test::pumpPending();
    EXPECT_TRUE(button->hasFocus());
    EXPECT_EQ(ring(), nullptr);

    test::press(Qt::Key_Tab);
    ASSERT_TRUE(field->hasFocus());
    ASSERT_NE(ring(), nullptr);
    const int reach = ThemeDataContainer::desktop().focusRing.reach();
    EXPECT_EQ(ring()->geometry(), field->geometry().adjusted(-reach, -reach, reach, reach));

    QTest::mouseClick(field, Qt::LeftButton);
    test::pumpPending();
    EXPECT_NE(ring(), nullptr) << "a text field keeps its ring after a click";

    test::press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(button->hasFocus());
    ASSERT_NE(ring(), nullptr);
    EXPECT_EQ(ring()->geometry(), button->geometry().adjusted(-reach, -reach, reach, reach));
}

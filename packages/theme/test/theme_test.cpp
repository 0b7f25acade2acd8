#include "packages/theme/fonts.h"
#include "packages/theme/theme_data.h"

#include <QFontInfo>
#include <QImage>
#include <QLabel>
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

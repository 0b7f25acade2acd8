#include "apps/desktop/features/microphone/microphone_dropdown.h"
#include "packages/common/widgets/progress_indicator.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"
#include "packages/theme/theme_data.h"
#include "testkit/testkit.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A themed tree under an English catalogue, as the app's root builds it.
struct Screen {
    test::RecordingReporter reporter;
    LocaleSettings locales{reporter, [] { return QStringList{QStringLiteral("en-GB")}; }};
    ThemedRoot *root = new ThemedRoot(ThemeDataContainer::desktop());
    std::unique_ptr<TranslationProvider> provider;
    QVBoxLayout *layout = new QVBoxLayout(root);

    Screen()
    {
        test::runTask(locales.useDeviceLocale());
        provider = std::make_unique<TranslationProvider>(locales, root);
        provider->resize(420, 160);
    }
};

const InputDevice kUsb{QStringLiteral("usb"), QStringLiteral("USB Mic")};
const InputDevice kBuiltIn{QStringLiteral("built-in"), QStringLiteral("MacBook Pro Microphone")};

QStringList entries(QComboBox *field)
{
    QStringList labels;
    for (int i = 0; i < field->count(); ++i) {
        labels << field->itemText(i);
    }
    return labels;
}

TEST(MicrophoneDropdownTest, BusyWithoutDevicesShowsOnlyASpinner)
{
    Screen screen;
    auto *dropdown = new MicrophoneDropdown({.busy = true, .key = QStringLiteral("microphone-selector")}, screen.root);
    screen.layout->addWidget(dropdown);
    EXPECT_EQ(dropdown->dropdown(), nullptr);
    EXPECT_NE(dropdown->findChild<CircularProgressIndicator *>(), nullptr);
    EXPECT_EQ(dropdown->findChild<QWidget *>(QStringLiteral("microphone-selector")), nullptr);
}

TEST(MicrophoneDropdownTest, TheSystemDefaultComesFirstAndAChoiceCallsBackOnlyWhenNotBusy)
{
    Screen screen;
    QList<MicrophoneDropdown::Choice> chosen;
    MicrophoneDropdown::Params params{.devices = {kUsb, kBuiltIn},
                                      .selected = std::nullopt,
                                      .onChanged = [&](const MicrophoneDropdown::Choice &c) { chosen << c; },
                                      .bordered = true,
                                      .key = QStringLiteral("settings-microphone-selector")};
    auto *dropdown = new MicrophoneDropdown(params, screen.root);
    screen.layout->addWidget(dropdown);
    auto *keyed = dropdown->findChild<QWidget *>(QStringLiteral("settings-microphone-selector"));
    ASSERT_NE(keyed, nullptr);
    QComboBox *field = dropdown->dropdown()->field();
    EXPECT_EQ(entries(field), (QStringList{QStringLiteral("System default"), kUsb.label, kBuiltIn.label}));
    EXPECT_EQ(field->currentIndex(), 0) << "no device: the system default is shown as chosen";
    EXPECT_TRUE(field->isEnabled());

    field->setCurrentIndex(2);
    Q_EMIT field->activated(2);
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0], kBuiltIn);
    Q_EMIT field->activated(0);
    EXPECT_EQ(chosen.last(), std::nullopt);

    // The owner's value replaces what the user picked.
    params.selected = kUsb;
    dropdown->setParams(params);
    EXPECT_EQ(dropdown->dropdown()->field()->currentIndex(), 1);

    // Busy with devices: shown, but it does not react.
    params.busy = true;
    dropdown->setParams(params);
    field = dropdown->dropdown()->field();
    EXPECT_EQ(entries(field).size(), 3);
    EXPECT_FALSE(field->isEnabled());
    Q_EMIT field->activated(2);
    EXPECT_EQ(chosen.size(), 2);
}

TEST(MicrophoneDropdownTest, Screenshot)
{
    Screen screen;
    auto *dropdown = new MicrophoneDropdown({.devices = {kUsb, kBuiltIn}, .selected = kUsb, .onChanged = [](auto &) {},
                                             .bordered = true, .key = QStringLiteral("settings-microphone-selector")},
                                            screen.root);
    screen.layout->addWidget(dropdown);
    screen.layout->addWidget(new MicrophoneDropdown({.busy = true}, screen.root));
    screen.layout->addStretch();
    screen.provider->show();
    test::pumpPending();
    // Saved when QV_SCREENSHOT_DIR names a folder.
    const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    if (!folder.isEmpty()) {
        EXPECT_TRUE(screen.provider->grab().save(folder + QStringLiteral("/microphone_dropdown.png")));
    }
    EXPECT_GT(dropdown->height(), 0);
}

} // namespace
} // namespace qv

#include "packages/common/features/appversion/app_environment.h"
#include "packages/common/features/appversion/app_version_cubit.h"
#include "packages/common/features/appversion/app_version_widget.h"
#include "packages/common/features/appversion/package_info.h"
#include "testkit/testkit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qv {
namespace {

using qv::test::runTask;

struct RecordingReporter final : ErrorReporter {
    void captureHandledError(std::exception_ptr error, const QString &origin) override
    {
        reports.emplace_back(describeError(error), origin);
    }
    std::vector<std::pair<QString, QString>> reports;
};

struct RecordingObserver final : CubitObserver {
    void onError(const QString &typeName, std::exception_ptr error) override
    {
        errors.emplace_back(typeName, describeError(error));
    }
    std::vector<std::pair<QString, QString>> errors;
};

PackageInfoReader readerOf(PackageInfo info, int *calls = nullptr)
{
    return [info, calls]() -> QCoro::Task<PackageInfo> {
        if (calls) {
            ++*calls;
        }
        co_return info;
    };
}

PackageInfoReader failingReader()
{
    return []() -> QCoro::Task<PackageInfo> {
        throw Error("Package information is unavailable.");
        co_return PackageInfo{};
    };
}

struct VersionCase {
    const char *version;
    const char *build;
    const char *clientVersion;
    const char *versionHeader; // nullptr: no version header
    const char *label;         // nullptr: nothing shown
};

class ClientVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ClientVersion, HeaderAndLabel)
{
    const VersionCase &c = GetParam();
    const PackageInfo info{QString::fromUtf8(c.version), QString::fromUtf8(c.build)};
    auto reporter = std::make_shared<RecordingReporter>();
    AppEnvironmentResolver resolver(readerOf(info), reporter);
    const AppEnvironment environment = runTask(resolver.resolve());
    EXPECT_EQ(environment.clientVersion.toStdString(), c.clientVersion);

    QList<QPair<QByteArray, QByteArray>> expected{{"X-Quorvane-Client-Platform", "macOS"}};
    if (c.versionHeader) {
        expected.append(qMakePair(QByteArray("X-Quorvane-Client-Version"), QByteArray(c.versionHeader)));
    }
    EXPECT_EQ(environment.clientHeaders(), expected);

    RecordingObserver observer;
    AppVersionWidget widget(readerOf(info), &observer, reporter);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return widget.cubit().state().status != AppVersionStatus::loading; }));
    const auto *label = widget.findChild<QLabel *>(QStringLiteral("AppVersionLabel"));
    ASSERT_NE(label, nullptr);
    if (c.label) {
        EXPECT_EQ(label->text().toStdString(), c.label);
        EXPECT_FALSE(label->isHidden());
    } else {
        EXPECT_TRUE(label->isHidden());
        EXPECT_EQ(widget.cubit().state().error, QStringLiteral("Version info unavailable"));
    }
    EXPECT_TRUE(reporter->reports.empty());
    EXPECT_TRUE(observer.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientVersion,
    ::testing::Values(VersionCase{"1.4.0", "52", "1.4.0+52", "1.4.0+52", "VERSION 1.4.0 (52)"},
                      VersionCase{"1.4.0", "", "1.4.0", "1.4.0", "VERSION 1.4.0"},
                      VersionCase{"1.4.0+52", "", "1.4.0+52", "1.4.0+52", "VERSION 1.4.0+52 (52)"},
                      VersionCase{"", "", "unknown", nullptr, nullptr},
                      VersionCase{"", "52", "unknown", nullptr, nullptr},
                      VersionCase{" 1.4.0 ", " 52\n", "1.4.0+52", "1.4.0+52", "VERSION  1.4.0  ( 52\n)"}));

TEST(AppEnvironmentResolver, AFailedLookupIsReportedAndCachedAsUnknown)
{
    auto reporter = std::make_shared<RecordingReporter>();
    int calls = 0;
    AppEnvironmentResolver resolver(
        [&calls]() -> QCoro::Task<PackageInfo> {
            ++calls;
            throw Error("Package information is unavailable.");
            co_return PackageInfo{};
        },
        reporter);
    EXPECT_EQ(runTask(resolver.resolve()).clientVersion, QStringLiteral("unknown"));
    EXPECT_EQ(runTask(resolver.resolve()).clientVersion, QStringLiteral("unknown"));
    EXPECT_EQ(calls, 1) << "the result is cached, failure included";
    ASSERT_EQ(reporter->reports.size(), 1u);
    EXPECT_EQ(reporter->reports[0].first, QStringLiteral("Package information is unavailable."));
    ASSERT_TRUE(resolver.cached());
    EXPECT_EQ(resolver.cached()->clientVersion.toStdString(), "unknown");
}

TEST(AppEnvironmentResolver, ResolvesOnceAndKeepsTheValue)
{
    int calls = 0;
    AppEnvironmentResolver resolver(readerOf({QStringLiteral("2.0.0"), QStringLiteral("7")}, &calls), {});
    EXPECT_FALSE(resolver.cached());
    runTask(resolver.resolve());
    EXPECT_EQ(runTask(resolver.resolve()).clientVersion, QStringLiteral("2.0.0+7"));
    EXPECT_EQ(calls, 1);
}

TEST(AppVersionCubit, AFailureGoesToTheObserverAndShowsNothing)
{
    RecordingObserver observer;
    AppVersionWidget widget(failingReader(), &observer, {});
    ASSERT_TRUE(qv::test::pumpUntil([&] { return widget.cubit().state().status == AppVersionStatus::error; }));
    EXPECT_EQ(widget.cubit().state().error, QStringLiteral("Failed to load version info"));
    ASSERT_EQ(observer.errors.size(), 1u);
    EXPECT_EQ(observer.errors[0].first, QStringLiteral("AppVersionCubit"));
    EXPECT_TRUE(widget.findChild<QLabel *>(QStringLiteral("AppVersionLabel"))->isHidden());
}

TEST(AppVersionCubit, PassesThroughLoadingToLoaded)
{
    AppVersionCubit cubit(readerOf({QStringLiteral("1.4.0"), QStringLiteral("52")}), nullptr);
    std::vector<AppVersionStatus> statuses;
    auto subscription = cubit.stream().listen([&](const AppVersionState &state) { statuses.push_back(state.status); });
    runTask(cubit.loadAppVersion());
    EXPECT_EQ(statuses, (std::vector{AppVersionStatus::loading, AppVersionStatus::loaded}));
    EXPECT_EQ(cubit.state(), (AppVersionState{AppVersionStatus::loaded, QStringLiteral("1.4.0 (52)"), QString()}));
}

TEST(AppVersionWidget, Screenshot)
{
    QWidget window;
    window.setStyleSheet(QStringLiteral("background: white;"));
    window.resize(320, 60);
    auto *widget = new AppVersionWidget(readerOf({QStringLiteral("1.4.0"), QStringLiteral("52")}), nullptr, {}, &window);
    widget->move(16, 16);
    window.show();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return widget->cubit().state().status == AppVersionStatus::loaded; }));
    const QString path = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    if (!path.isEmpty()) {
        window.grab().save(path + QStringLiteral("/app_version_widget.png"));
    }
    EXPECT_GT(widget->sizeHint().width(), 0);
}

} // namespace
} // namespace qv

namespace qv {
namespace {

void writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

QByteArray infoPlistOf(const QByteArray &version, const QByteArray &build)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.quorvane.app</string>\n"
           "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>" + build + "</string>\n</dict>\n</plist>\n";
}

TEST(RunningPackageInfo, AProgramInsideABundleIsTheVersionItsInfoPlistNamesElseTheBuiltOne)
{
    QTemporaryDir dir;
    // An installed update: the bundle says 1.0.1 whatever this build was made as.
    writeText(dir.filePath("A/Quorvane.app/Contents/Info.plist"), infoPlistOf("1.0.1", "101"));
    // A bundle whose Info.plist names no version.
    writeText(dir.filePath("B/Quorvane.app/Contents/Info.plist"), infoPlistOf("", "7"));
    // The same layout outside a bundle.
    writeText(dir.filePath("C/Quorvane/Contents/Info.plist"), infoPlistOf("9.9.9", "999"));
    const PackageInfo built = builtPackageInfo();
    const struct {
        const char *name;
        QString programDirectory;
        QString version;
        QString build;
    } cases[] = {
        {"installed bundle", dir.filePath("A/Quorvane.app/Contents/MacOS"), "1.0.1", "101"},
        {"bundle without a version", dir.filePath("B/Quorvane.app/Contents/MacOS"), built.version, built.buildNumber},
        {"not a bundle", dir.filePath("C/Quorvane/Contents/MacOS"), built.version, built.buildNumber},
        {"bundle without Info.plist", dir.filePath("D/Quorvane.app/Contents/MacOS"), built.version, built.buildNumber},
        {"build folder", dir.filePath("build/bin"), built.version, built.buildNumber},
    };
    for (const auto &c : cases) {
        const PackageInfo info = packageInfoOfProgramIn(c.programDirectory);
        EXPECT_EQ(info.version, c.version) << c.name;
        EXPECT_EQ(info.buildNumber, c.build) << c.name;
    }
}

} // namespace
} // namespace qv

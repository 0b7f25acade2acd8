#include "platform/login_item/real/xdg_autostart_login_item.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using qv::platform::LoginItemError;
using qv::platform::LoginItemStatus;
using qv::platform::XdgAutostartLoginItem;

// Points XDG_CONFIG_HOME and HOME at a fresh folder for one test.
class XdgAutostartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        _oldConfig = qgetenv("XDG_CONFIG_HOME");
        _oldHome = qgetenv("HOME");
        qputenv("XDG_CONFIG_HOME", configHome().toUtf8());
        qputenv("HOME", _dir.filePath(QStringLiteral("home")).toUtf8());
    }
    void TearDown() override
    {
        qputenv("XDG_CONFIG_HOME", _oldConfig);
        qputenv("HOME", _oldHome);
    }

    QString configHome() const { return _dir.filePath(QStringLiteral("config")); }
    QString entryFile() const { return configHome() + QStringLiteral("/autostart/quorvane.desktop"); }

    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void write(const QString &path, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QTemporaryDir _dir;
    QByteArray _oldConfig;
    QByteArray _oldHome;
};

TEST_F(XdgAutostartTest, RegisteringWritesAnEntryThatStartsTheExecutableAndUnregisteringRemovesIt)
{
    XdgAutostartLoginItem item(QStringLiteral("/opt/quorvane/bin/quorvane"));
    EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered);

    item.registerItem();
    EXPECT_EQ(item.status(), LoginItemStatus::Enabled);
    const QByteArray entry = read(entryFile());
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n")) << entry.toStdString();
    EXPECT_TRUE(entry.contains("\nType=Application\n")) << entry.toStdString();
    EXPECT_TRUE(entry.contains("\nExec=\"/opt/quorvane/bin/quorvane\"\n")) << entry.toStdString();

    item.unregisterItem();
    EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered);
    EXPECT_FALSE(QFile::exists(entryFile()));
    // Nothing left to remove is no failure.
    EXPECT_NO_THROW(item.unregisterItem());
}

TEST_F(XdgAutostartTest, AnEntryTheSessionSwitchedOffIsNotEnabledUntilRegisteredAgain)
{
    XdgAutostartLoginItem item(QStringLiteral("/usr/bin/quorvane"));
    const QByteArray offEntries[] = {
        "[Desktop Entry]\nType=Application\nExec=/usr/bin/quorvane\nHidden=true\n",
        "[Desktop Entry]\nType=Application\nExec=/usr/bin/quorvane\nX-GNOME-Autostart-enabled=false\n",
    };
    for (const QByteArray &content : offEntries) {
        write(entryFile(), content);
        EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered) << content.toStdString();
        item.registerItem();
        EXPECT_EQ(item.status(), LoginItemStatus::Enabled) << content.toStdString();
    }
    // Keys of other groups do not count.
    write(entryFile(), "[Desktop Entry]\nExec=/usr/bin/quorvane\n[Desktop Action x]\nHidden=true\n");
    EXPECT_EQ(item.status(), LoginItemStatus::Enabled);
}

TEST_F(XdgAutostartTest, ARelativeConfigHomeIsIgnoredInFavourOfTheHomeFolder)
{
    qputenv("XDG_CONFIG_HOME", "relative/config");
    XdgAutostartLoginItem item(QStringLiteral("/usr/bin/quorvane"));
    item.registerItem();
    EXPECT_TRUE(QFile::exists(_dir.filePath(QStringLiteral("home/.config/autostart/quorvane.desktop"))));
    EXPECT_FALSE(QFile::exists(QStringLiteral("relative/config/autostart/quorvane.desktop")));
}

TEST_F(XdgAutostartTest, AFolderThatCannotBeCreatedIsAFailureWithTheSystemsReason)
{
    // A plain file where the configuration folder should be.
    write(configHome(), "not a folder");
    XdgAutostartLoginItem item(QStringLiteral("/usr/bin/quorvane"));
    try {
        item.registerItem();
        FAIL() << "registering succeeded";
    } catch (const LoginItemError &error) {
        EXPECT_NE(QString::fromUtf8(error.what()).indexOf(configHome()), -1) << error.what();
    }
    EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered);
}

TEST(XdgAutostartExec, PathsAreQuotedAndEscapedForTheEntryFile)
{
    struct Case {
        const char *path;
        const char *exec;
    };
    const Case cases[] = {
        {"/usr/bin/quorvane", R"("/usr/bin/quorvane")"},
        {"/home/a b/My Apps/quorvane", R"("/home/a b/My Apps/quorvane")"},
        // Inside quotes " ` $ \ take a backslash, which the entry file then doubles.
        {R"(/x/"q"/`c`/$HOME/back\slash/quorvane)", R"("/x/\\"q\\"/\\`c\\`/\\$HOME/back\\\\slash/quorvane")"},
        {"/x/100%/quorvane", R"("/x/100%%/quorvane")"},
        {"/x/line\nbreak/quorvane", R"("/x/line\nbreak/quorvane")"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(XdgAutostartLoginItem::execValue(QString::fromUtf8(c.path)), QString::fromUtf8(c.exec)) << c.path;
    }
}

} // namespace

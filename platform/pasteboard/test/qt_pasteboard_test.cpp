#include "platform/pasteboard/real/qt_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

namespace {

using namespace qv::platform;

class CountingProvider final : public PasteboardDataProvider {
public:
    int reads = 0;
    std::optional<QByteArray> provideData(const QString &) override
    {
        ++reads;
        return QByteArrayLiteral("dictated");
    }
};

class QtPasteboardTest : public ::testing::Test {
protected:
    void SetUp() override { QGuiApplication::clipboard()->clear(); }
    void TearDown() override { QGuiApplication::clipboard()->clear(); }
};

TEST_F(QtPasteboardTest, APromisedTypeIsAskedForOnlyWhenSomeoneReadsIt)
{
    QtPasteboard pasteboard;
    auto provider = std::make_shared<CountingProvider>();
    PasteboardItem item;
    item.setData(PasteboardType::transient(), {});
    item.setDataProvider(provider, {PasteboardType::string()});
    pasteboard.clearContents();
    ASSERT_TRUE(pasteboard.writeItems({item}));

    EXPECT_EQ(provider->reads, 0);
    const std::vector<QStringList> types = pasteboard.itemTypes();
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0], (QStringList{PasteboardType::transient(), PasteboardType::string()}));
    EXPECT_EQ(provider->reads, 0) << "listing the types reads nothing";

    // Another reader pasting plain text, as Qt's text widgets do.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("dictated"));
    EXPECT_EQ(provider->reads, 1);
    EXPECT_EQ(pasteboard.string(), QStringLiteral("dictated"));
    EXPECT_EQ(provider->reads, 2);
}

TEST_F(QtPasteboardTest, TheChangeCountMovesOnOwnWritesAndOnEveryoneElses)
{
    QtPasteboard pasteboard;
    const qint64 start = pasteboard.changeCount();
    pasteboard.clearContents();
    PasteboardItem item;
    item.setData(PasteboardType::string(), "mine");
    pasteboard.writeItems({item});
    EXPECT_EQ(pasteboard.changeCount(), start + 2);

    QGuiApplication::clipboard()->setText(QStringLiteral("someone else's"));
    EXPECT_EQ(pasteboard.changeCount(), start + 3);
    EXPECT_EQ(pasteboard.string(), QStringLiteral("someone else's"));
}

TEST_F(QtPasteboardTest, WhatWasReadComesBackByteForByteUnderItsTypes)
{
    auto *users = new QMimeData;
    users->setData(QStringLiteral("text/plain"), "Befund: o. B.");
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
    users->setData(QStringLiteral("image/png"), png);
    QGuiApplication::clipboard()->setMimeData(users);

    QtPasteboard pasteboard;
    const std::vector<QStringList> types = pasteboard.itemTypes();
    ASSERT_EQ(types.size(), 1u);
    PasteboardItem copy;
    for (const QString &type : types[0]) {
        copy.setData(type, pasteboard.data(0, type).value());
    }
    pasteboard.clearContents();
    EXPECT_TRUE(pasteboard.itemTypes().empty());
    pasteboard.writeItems({copy});

    const QMimeData *back = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->formats(), types[0]);
    EXPECT_EQ(back->data(QStringLiteral("text/plain")), QByteArray("Befund: o. B."));
    EXPECT_EQ(back->data(QStringLiteral("image/png")), png);
    EXPECT_EQ(pasteboard.data(1, QStringLiteral("image/png")), std::nullopt) << "there is one item only";
}

} // namespace

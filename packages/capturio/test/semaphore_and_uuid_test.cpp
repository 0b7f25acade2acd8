#include "packages/capturio/semaphore.h"
#include "packages/capturio/uuid_v4.h"
#include "runtime/async/state_error.h"
#include "testkit/testkit.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace qv {
namespace {

QCoro::Task<void> takeTurn(Semaphore &semaphore, QStringList &log, QString name)
{
    co_await semaphore.acquire();
    log << name;
}

TEST(Semaphore, WaitersGetThePermitFirstComeFirstServedOnALaterTurn)
{
    Semaphore semaphore(1);
    QStringList log;
    auto first = takeTurn(semaphore, log, QStringLiteral("first"));
    auto second = takeTurn(semaphore, log, QStringLiteral("second"));
    auto third = takeTurn(semaphore, log, QStringLiteral("third"));
    EXPECT_EQ(log, QStringList{"first"});
    semaphore.release();
    EXPECT_EQ(log, QStringList{"first"}) << "not inside release";
    qv::test::pumpPending();
    EXPECT_EQ(log, (QStringList{"first", "second"}));
    semaphore.release();
    qv::test::pumpPending();
    EXPECT_EQ(log, (QStringList{"first", "second", "third"}));
    semaphore.release();
    try {
        semaphore.release();
        ADD_FAILURE();
    } catch (const StateError &e) {
        EXPECT_STREQ(e.what(), "Unable to release semaphore.");
    }
}

TEST(UuidV4, VersionAndVariantBitsInLowerCase)
{
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    EXPECT_EQ(UuidV4::fromBytes(ones), QStringLiteral("ffffffff-ffff-4fff-bfff-ffffffffffff"));
    EXPECT_EQ(UuidV4::fromBytes({}), QStringLiteral("00000000-0000-4000-8000-000000000000"));
    EXPECT_EQ(UuidV4::fromBytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}),
              QStringLiteral("12345678-9abc-4ef0-9234-56789abcdef0"));

    const QRegularExpression shape(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QSet<QString> seen;
    for (int i = 0; i < 100; ++i) {
        const QString id = UuidV4::generate();
        EXPECT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100);
}

} // namespace
} // namespace qv

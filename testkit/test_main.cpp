#include "testkit/private_home.h"
#include "testkit/testkit.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Runs what a test left queued (posted calls, zero-time timers, deferred deletes)
// before the next test starts, so one test's events never run inside another.
class DrainEventLoop final : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo &) override { qv::test::pumpPending(); }
};

} // namespace

// Shared main of every test executable: a QApplication on the offscreen platform,
// so widget tests run without a display, in a home of the program's own.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const qv::test::PrivateHome home;
    if (!home.valid()) {
        std::fprintf(stderr, "no temporary folder for the tests' own home\n");
        return 1;
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DrainEventLoop);
    const int status = RUN_ALL_TESTS();
    qv::test::pumpPending();
    return status;
}

// The dictation orchestrator and the Dictation tab in the app's own signed-in chain.

#include "apps/desktop/features/dictation/dictation_use_case.h"
#include "apps/desktop/features/dictation_view/dictation_view.h"
#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/test/app_test_support.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::apptest;

TEST(DictationInTheChain, TheOrchestratorIsMadeBelowTheRepositoriesAndEndsWithTheSession)
{
    TestApp app([](AppContext &c) { return chainWithoutSettingsGate(c); });
    FakeIdentity::answer(app.identity->initializeCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return app.find<MainScaffoldView>("MainScaffoldView") != nullptr; }));

    auto *orchestrator = app.find<ProviderScope>("SessionOrchestratorScope");
    ASSERT_NE(orchestrator, nullptr);
    EXPECT_TRUE(orchestrator->isCreated<DictationUseCase>()) << "made at once, before anything reads it";
    auto *scaffold = app.find<MainScaffoldView>("MainScaffoldView");
    EXPECT_TRUE(scaffold->isCreated<DictationViewCubit>()) << "the Dictation tab saves texts from the first build";
    EXPECT_NE(scaffold->findChild<DictationView *>(), nullptr);

    std::shared_ptr<DictationUseCase> useCase = ProviderScope::readShared<DictationUseCase>(scaffold);
    EXPECT_EQ(useCase->snapshot().status, DictationStatus::initial);
    spawn(app.gate()->cubit()->logout(), {}, QStringLiteral("test"));
    ASSERT_TRUE(test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::login; }));
    test::pumpPending();
    EXPECT_EQ(useCase->snapshot().status, DictationStatus::unavailable);
}

#include "packages/updrover/macos/UpdroverKit/update_client_lifecycle.h"
#include "packages/updrover/macos/UpdroverKit/test/runtime_failure.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <mutex>

namespace qv::updroverkit {
namespace {

using Phase = UpdateClientLifecyclePhase;
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

ReleaseDescriptor descriptor()
{
    const Json json{{"schemaVersion", 3},
                    {"packageId", "com.quorvane.app"},
                    {"appName", "Quorvane.app"},
                    {"version", "1.5.0"},
                    {"buildNumber", 150},
                    {"platform", "macos"},
                    {"channel", "stable"},
                    {"artifact",
                     {{"kind", "zip"}, {"url", "https://feed.test/1.5.0/Quorvane.zip"}, {"sha256", std::string(64, 'a')}, {"length", 10}}},
                    {"install", {{"strategy", "wholeBundleReplace"}}},
                    {"minimumUpdaterVersion", "3.2.0"},
                    {"generatedAt", "2025-05-01T10:00:00Z"}};
    return ReleaseDescriptor(QByteArray::fromStdString(json.dump()));
}

const char *phaseName(Phase phase)
{
    switch (phase) {
    case Phase::idle:
        return "Idle";
    case Phase::staged:
        return "Staged";
    case Phase::preparing:
        return "Preparing";
    case Phase::confirmed:
        return "Confirmed";
    }
    return "?";
}

// One lifecycle state and what a client would do with it, each step under the lock.
class Lifecycle {
public:
    explicit Lifecycle(UpdateClientLifecycleCounters start = {}, QUuid id = QUuid::createUuid())
        : state(std::make_shared<UpdateClientLifecycleState>(id, start))
    {
    }

    template <typename Step>
    auto locked(Step &&step)
    {
        std::lock_guard hold(state->lock);
        return step(*state);
    }

    RuntimeUpdateCheck check(std::uint64_t generation, QUuid client = {}) const
    {
        return RuntimeUpdateCheck(RuntimeOutcome::updateAvailable, std::nullopt, descriptor(), SupportPolicyStatus::supported,
                                  {}, client.isNull() ? state->clientID : client, generation);
    }

    RuntimeStagedUpdate staged(std::uint64_t generation, const QString &root = QStringLiteral("/stages/a")) const
    {
        return RuntimeStagedUpdate(descriptor(), QUrl::fromLocalFile(root + "/Quorvane.app"), QUrl::fromLocalFile(root),
                                   QString(64, u'c'), {}, QUrl::fromLocalFile(root + "/.updrover_artifact.zip"),
                                   state->clientID, generation);
    }

    RuntimeCheckLease beginCheck() { return locked([](auto &s) { return s.beginCheck(); }); }
    // The staged update a full check and stage of this state publishes.
    RuntimeStagedUpdate stage(const QString &root = QStringLiteral("/stages/a"))
    {
        const auto generation = beginCheck().generation;
        const auto lease = locked([&](auto &s) { return s.beginStage(check(generation)); });
        const RuntimeStagedUpdate update = staged(generation, root);
        EXPECT_TRUE(locked([&](auto &s) { return s.publishStage(update, lease); }));
        return update;
    }
    RuntimeInstallHandoff beginInstall(const RuntimeStagedUpdate &update)
    {
        return locked([&](auto &s) { return s.beginInstall(update); });
    }

    // Brings a new state into `phase`; gives the staged update it holds or held.
    RuntimeStagedUpdate bringTo(Phase phase)
    {
        if (phase == Phase::idle) {
            return staged(0);
        }
        const RuntimeStagedUpdate update = stage();
        if (phase == Phase::staged) {
            return update;
        }
        handoff = beginInstall(update);
        if (phase == Phase::confirmed) {
            EXPECT_TRUE(locked([&](auto &s) { return s.confirm(handoff->token); }));
        }
        return update;
    }

    Phase phase() { return locked([](auto &s) { return s.phase(); }); }

    std::shared_ptr<UpdateClientLifecycleState> state;
    std::optional<RuntimeInstallHandoff> handoff;
};

struct TransitionCase {
    const char *event;
    Phase from;
    // What the event answered ("true", "false", a refusal) and the phase afterwards.
    QString answer;
    Phase to;
};

TEST(UpdateClientLifecycle, TransitionTable)
{
    using Event = std::function<QString(Lifecycle &, const RuntimeStagedUpdate &)>;
    const auto word = [](bool answer) { return answer ? QStringLiteral("true") : QStringLiteral("false"); };
    const std::map<std::string, Event> events{
        {"beginCheck",
         [](Lifecycle &l, const RuntimeStagedUpdate &) {
             return l.beginCheck().installInProgress ? QStringLiteral("during hand-off") : QStringLiteral("lease");
         }},
        {"beginStage",
         [](Lifecycle &l, const RuntimeStagedUpdate &) {
             return test::runtimeFailure([&] { l.locked([&](auto &s) { return s.beginStage(l.check(s.generation())); }); });
         }},
        {"publishStage of a fresh stage",
         [&](Lifecycle &l, const RuntimeStagedUpdate &) {
             const auto lease = RuntimeStageLease{l.state->generation(), l.state->stageAttempt()};
             return word(l.locked([&](auto &s) { return s.publishStage(l.staged(s.generation(), "/stages/b"), lease); }));
         }},
        {"beginInstall",
         [](Lifecycle &l, const RuntimeStagedUpdate &update) {
             return test::runtimeFailure([&] { l.beginInstall(update); });
         }},
        {"confirm",
         [&](Lifecycle &l, const RuntimeStagedUpdate &) {
             return word(l.locked([&](auto &s) { return s.confirm(l.handoff ? l.handoff->token : 1); }));
         }},
        {"rollback",
         [&](Lifecycle &l, const RuntimeStagedUpdate &update) {
             const RuntimeInstallHandoff handoff =
                 l.handoff.value_or(RuntimeInstallHandoff{1, l.state->generation(), l.state->stageAttempt(), update});
             return word(l.locked([&](auto &s) { return s.rollback(handoff); }));
         }},
    };
    const QString busy = "installHandoffFailure: An install helper handoff is already in progress.";
    const QString notReady = "installHandoffFailure: No client-bound staged update is ready for helper handoff.";
    const TransitionCase cases[] = {
        {"beginCheck", Phase::idle, "lease", Phase::idle},
        {"beginCheck", Phase::staged, "lease", Phase::idle},
        {"beginCheck", Phase::preparing, "during hand-off", Phase::preparing},
        {"beginCheck", Phase::confirmed, "during hand-off", Phase::confirmed},
        {"beginStage", Phase::idle, "ok", Phase::idle},
        {"beginStage", Phase::staged, "ok", Phase::idle},
        {"beginStage", Phase::preparing, busy, Phase::preparing},
        {"beginStage", Phase::confirmed, busy, Phase::confirmed},
        {"publishStage of a fresh stage", Phase::idle, "true", Phase::staged},
        {"publishStage of a fresh stage", Phase::preparing, "false", Phase::preparing},
        {"beginInstall", Phase::idle, notReady, Phase::idle},
        {"beginInstall", Phase::staged, "ok", Phase::preparing},
        {"beginInstall", Phase::preparing, notReady, Phase::preparing},
        {"beginInstall", Phase::confirmed, notReady, Phase::confirmed},
        {"confirm", Phase::staged, "false", Phase::staged},
        {"confirm", Phase::preparing, "true", Phase::confirmed},
        {"confirm", Phase::confirmed, "false", Phase::confirmed},
        {"rollback", Phase::staged, "false", Phase::staged},
        {"rollback", Phase::preparing, "true", Phase::staged},
        {"rollback", Phase::confirmed, "false", Phase::confirmed},
    };
    for (const TransitionCase &c : cases) {
        SCOPED_TRACE(std::string(c.event) + " from " + phaseName(c.from));
        Lifecycle lifecycle;
        const RuntimeStagedUpdate update = lifecycle.bringTo(c.from);
        ASSERT_EQ(lifecycle.phase(), c.from);
        EXPECT_EQ(events.at(c.event)(lifecycle, update), c.answer);
        EXPECT_EQ(phaseName(lifecycle.phase()), std::string(phaseName(c.to)));
    }
}

TEST(UpdateClientLifecycle, BindsChecksToTheirClientAndLatestGeneration)
{
    Lifecycle lifecycle;
    const auto first = lifecycle.beginCheck().generation;
    const auto second = lifecycle.beginCheck().generation;
    EXPECT_EQ(second, first + 1);
    const QString stale = "invalidDescriptor: Update check does not belong to this client generation.";
    EXPECT_EQ(test::runtimeFailure([&] { lifecycle.locked([&](auto &s) { return s.beginStage(lifecycle.check(first)); }); }),
              stale);
    // Another client's check with the very same generation number.
    EXPECT_EQ(test::runtimeFailure([&] {
                  lifecycle.locked([&](auto &s) { return s.beginStage(lifecycle.check(second, QUuid::createUuid())); });
              }),
              stale);
    EXPECT_EQ(test::runtimeFailure([&] { lifecycle.locked([&](auto &s) { return s.beginStage(lifecycle.check(second)); }); }),
              "ok");

    // A staged update of another client never becomes active, and one of this client is
    // handed off only while it is the active one, compared by its paths and digests.
    Lifecycle other;
    const RuntimeStagedUpdate foreign = other.stage();
    const auto lease = RuntimeStageLease{lifecycle.state->generation(), lifecycle.state->stageAttempt()};
    EXPECT_FALSE(lifecycle.locked([&](auto &s) { return s.publishStage(foreign, lease); }));
    const RuntimeStagedUpdate active = lifecycle.stage("/stages/a");
    const RuntimeStagedUpdate lookalike = lifecycle.staged(active.generation(), "/stages/z");
    EXPECT_EQ(test::runtimeFailure([&] { lifecycle.beginInstall(lookalike); }),
              "installHandoffFailure: No client-bound staged update is ready for helper handoff.");
    EXPECT_EQ(lifecycle.phase(), Phase::staged) << "a refused hand-off changes nothing";
    const RuntimeInstallHandoff handoff = lifecycle.beginInstall(active);
    EXPECT_EQ(handoff.staged.stageRoot(), active.stageRoot());
    EXPECT_EQ(handoff.token, 1u);
}

TEST(UpdateClientLifecycle, APublicationLosesToAnyLaterCheckOrStageAttempt)
{
    Lifecycle lifecycle;
    const auto generation = lifecycle.beginCheck().generation;
    const auto earlier = lifecycle.locked([&](auto &s) { return s.beginStage(lifecycle.check(generation)); });
    const auto later = lifecycle.locked([&](auto &s) { return s.beginStage(lifecycle.check(generation)); });
    EXPECT_FALSE(lifecycle.locked([&](auto &s) { return s.publishStage(lifecycle.staged(generation, "/stages/a"), earlier); }));
    EXPECT_TRUE(lifecycle.locked([&](auto &s) { return s.publishStage(lifecycle.staged(generation, "/stages/b"), later); }));
    EXPECT_EQ(lifecycle.state->activeStagedUpdate()->stageRoot().path(), "/stages/b");

    const auto afterCheck = lifecycle.locked([&](auto &s) { return s.beginStage(lifecycle.check(generation)); });
    const auto newer = lifecycle.beginCheck().generation;
    EXPECT_FALSE(lifecycle.locked([&](auto &s) { return s.publishStage(lifecycle.staged(generation), afterCheck); }));
    EXPECT_FALSE(lifecycle.locked([&](auto &s) { return s.leaseHolds(afterCheck); }));
    EXPECT_EQ(lifecycle.phase(), Phase::idle);
    EXPECT_EQ(newer, generation + 1);
}

TEST(UpdateClientLifecycle, ARollbackRestoresTheStagedUpdateOnlyWhenNothingCameInBetween)
{
    {
        Lifecycle lifecycle;
        lifecycle.bringTo(Phase::preparing);
        lifecycle.beginCheck();
        EXPECT_FALSE(lifecycle.locked([&](auto &s) { return s.rollback(*lifecycle.handoff); }));
        EXPECT_EQ(lifecycle.phase(), Phase::idle) << "a check during the preparation";
    }
    {
        Lifecycle lifecycle;
        lifecycle.bringTo(Phase::preparing);
        EXPECT_THROW(lifecycle.locked([&](auto &s) { return s.beginStage(lifecycle.check(s.generation())); }), RuntimeError);
        EXPECT_FALSE(lifecycle.locked([&](auto &s) { return s.rollback(*lifecycle.handoff); }));
        EXPECT_EQ(lifecycle.phase(), Phase::idle) << "a stage call during the preparation";
    }
    {
        // A rollback of an older hand-off's token changes nothing.
        Lifecycle lifecycle;
        const RuntimeStagedUpdate update = lifecycle.bringTo(Phase::preparing);
        ASSERT_TRUE(lifecycle.locked([&](auto &s) { return s.rollback(*lifecycle.handoff); }));
        const RuntimeInstallHandoff old = *lifecycle.handoff;
        lifecycle.handoff = lifecycle.beginInstall(update);
        EXPECT_EQ(lifecycle.handoff->token, old.token + 1);
        EXPECT_FALSE(lifecycle.locked([&](auto &s) { return s.rollback(old); }));
        EXPECT_EQ(lifecycle.phase(), Phase::preparing);
    }
}

TEST(UpdateClientLifecycle, CountersWrapToOneNeverZero)
{
    Lifecycle lifecycle({largest, largest - 1, largest});
    const RuntimeCheckLease lease = lifecycle.beginCheck();
    EXPECT_EQ(lease.generation, 1u);
    EXPECT_EQ(lifecycle.state->stageAttempt(), largest);
    const auto stageLease = lifecycle.locked([&](auto &s) { return s.beginStage(lifecycle.check(1)); });
    EXPECT_EQ(stageLease.stageAttempt, 1u);
    const RuntimeStagedUpdate update = lifecycle.staged(1);
    ASSERT_TRUE(lifecycle.locked([&](auto &s) { return s.publishStage(update, stageLease); }));
    const RuntimeInstallHandoff handoff = lifecycle.beginInstall(update);
    EXPECT_EQ(handoff.token, 1u);
    EXPECT_EQ(lifecycle.state->activeHandoffToken(), 1u);
}

TEST(UpdateClientLifecycle, TheGuardRollsBackWhenDroppedUnconfirmed)
{
    Lifecycle lifecycle;
    const RuntimeStagedUpdate update = lifecycle.stage();
    {
        RuntimePreparationRollbackGuard guard(lifecycle.state, lifecycle.beginInstall(update));
        EXPECT_EQ(lifecycle.phase(), Phase::preparing);
    }
    EXPECT_EQ(lifecycle.phase(), Phase::staged);

    {
        RuntimePreparationRollbackGuard guard(lifecycle.state, lifecycle.beginInstall(update));
        EXPECT_TRUE(guard.confirm());
        EXPECT_FALSE(guard.isActive());
        EXPECT_FALSE(guard.confirm()) << "an inactive guard confirms nothing";
    }
    EXPECT_EQ(lifecycle.phase(), Phase::confirmed) << "a confirmed hand-off is not rolled back";

    Lifecycle other;
    const RuntimeStagedUpdate otherUpdate = other.stage();
    RuntimePreparationRollbackGuard stale(other.state, other.beginInstall(otherUpdate));
    ASSERT_TRUE(stale.rollBack());
    RuntimePreparationRollbackGuard current(other.state, other.beginInstall(otherUpdate));
    RuntimeInstallHandoff replaced = stale.handoff();
    EXPECT_FALSE(stale.isActive());
    RuntimePreparationRollbackGuard mismatched(other.state, replaced);
    EXPECT_FALSE(mismatched.confirm()) << "its hand-off is no longer the one in progress";
    EXPECT_TRUE(mismatched.isActive());
}

TEST(UpdateClientLifecycle, RefusesUseWithoutTheLockAndNestedLocks)
{
    Lifecycle lifecycle;
    EXPECT_THROW(lifecycle.state->beginCheck(), std::logic_error);
    UpdateClientLock diagnostics;
    diagnostics.setExclusiveWith(&lifecycle.state->lock);
    lifecycle.state->lock.setExclusiveWith(&diagnostics);
    std::lock_guard holding(lifecycle.state->lock);
    EXPECT_THROW(lifecycle.state->lock.lock(), std::logic_error);
    EXPECT_THROW(diagnostics.lock(), std::logic_error);
}

} // namespace
} // namespace qv::updroverkit

#pragma once

#include "packages/updrover/macos/UpdroverKit/runtime_update_results.h"
#include "packages/updrover/shared/wrapping_counter.h"

#include <QUuid>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// The binding state of the native update client: which check is the latest, which
// stage attempt may publish, which staged update may be handed to the install half and
// which hand-off is in progress. The client keeps it private; it lives in its own header
// so its rules can be driven one operation at a time.
namespace qv::updroverkit {

// A lock of the update client. The client's two locks are never held together and never
// taken twice by one thread: either would be a deadlock, so this lock refuses it with
// std::logic_error rather than hang.
class UpdateClientLock {
public:
    // The lock it must never be nested with.
    void setExclusiveWith(const UpdateClientLock *other) { _other = other; }

    void lock();
    void unlock();
    bool isHeldByThisThread() const { return _owner.load() == std::this_thread::get_id(); }

private:
    std::mutex _mutex;
    std::atomic<std::thread::id> _owner{};
    const UpdateClientLock *_other = nullptr;
};

// What a check received: its generation, and whether a hand-off was in progress.
struct RuntimeCheckLease {
    std::uint64_t generation = 0;
    bool installInProgress = false;
};

// What a stage operation received.
struct RuntimeStageLease {
    std::uint64_t generation = 0;
    std::uint64_t stageAttempt = 0;
};

// One begun install hand-off with the staged update it took.
struct RuntimeInstallHandoff {
    std::uint64_t token = 0;
    std::uint64_t generation = 0;
    std::uint64_t stageAttempt = 0;
    RuntimeStagedUpdate staged;
};

// Idle: no staged update, no hand-off. Staged: a published update may be handed off.
// Preparing: a hand-off is in progress and can still be rolled back. Confirmed: the
// hand-off was confirmed; final for the client.
enum class UpdateClientLifecyclePhase { idle, staged, preparing, confirmed };

// Where the lifecycle's counters start; a new client starts them all at 0.
struct UpdateClientLifecycleCounters {
    std::uint64_t generation = 0;
    std::uint64_t stageAttempt = 0;
    std::uint64_t nextHandoffToken = 0;
};

class UpdateClientLifecycleState {
public:
    UpdateClientLifecycleState() : UpdateClientLifecycleState(QUuid::createUuid(), UpdateClientLifecycleCounters()) {}
    UpdateClientLifecycleState(QUuid clientID, UpdateClientLifecycleCounters start);

    const QUuid clientID;
    // Guards everything below; every operation requires the caller to hold it.
    UpdateClientLock lock;

    // A new check: the generation and the stage attempt advance and any staged update is
    // dropped; a hand-off in progress is left as it is.
    RuntimeCheckLease beginCheck();
    // A new stage attempt, which drops any staged update. RuntimeError
    // installHandoffFailure while a hand-off is in progress, invalidDescriptor for a check
    // of another client or an older generation.
    RuntimeStageLease beginStage(const RuntimeUpdateCheck &check);
    // Publishes a finished stage when no check, stage attempt or hand-off began meanwhile.
    bool publishStage(const RuntimeStagedUpdate &staged, const RuntimeStageLease &lease);
    // Whether a stage operation's lease is still the latest: no check, no other stage
    // attempt and no hand-off began since it was given.
    bool leaseHolds(const RuntimeStageLease &lease) const;
    // Takes the active staged update for a hand-off when `staged` is that very update.
    // RuntimeError installHandoffFailure otherwise, with nothing changed.
    RuntimeInstallHandoff beginInstall(const RuntimeStagedUpdate &staged);
    // Ends an unconfirmed hand-off; true when it put its staged update back.
    bool rollback(const RuntimeInstallHandoff &handoff);
    // Confirms the hand-off with `token` when it is the one in progress.
    bool confirm(std::uint64_t token);

    UpdateClientLifecyclePhase phase() const;
    std::uint64_t generation() const { return _generation.current(); }
    std::uint64_t stageAttempt() const { return _stageAttempt.current(); }
    std::uint64_t activeHandoffToken() const { return _activeHandoffToken; }
    const std::optional<RuntimeStagedUpdate> &activeStagedUpdate() const { return _activeStagedUpdate; }

private:
    void requireLock() const;
    void dropStagedUpdate();

    updrover::shared::WrappingCounter _generation;
    updrover::shared::WrappingCounter _stageAttempt;
    std::optional<RuntimeStagedUpdate> _activeStagedUpdate;
    std::uint64_t _activeStagedAttempt = 0;
    bool _installInProgress = false;
    updrover::shared::WrappingCounter _nextHandoffToken;
    std::uint64_t _activeHandoffToken = 0;
    bool _preparationConfirmed = false;
};

// While active, dropping it rolls its hand-off back, so a preparation that ends in any
// way but a confirmation never leaves the client stuck in a hand-off.
class RuntimePreparationRollbackGuard {
public:
    RuntimePreparationRollbackGuard(std::shared_ptr<UpdateClientLifecycleState> state, RuntimeInstallHandoff handoff);
    ~RuntimePreparationRollbackGuard();
    RuntimePreparationRollbackGuard(const RuntimePreparationRollbackGuard &) = delete;
    RuntimePreparationRollbackGuard &operator=(const RuntimePreparationRollbackGuard &) = delete;

    const RuntimeInstallHandoff &handoff() const { return _handoff; }
    bool isActive() const { return _active; }

    // Takes the lock. True, and the guard becomes inactive, when its hand-off is still
    // the one in progress; otherwise false and the guard stays active.
    bool confirm();
    // Rolls the hand-off back under the lock now, when still active, and makes the guard
    // inactive. The rollback's answer; false when the guard was inactive.
    bool rollBack();

private:
    std::shared_ptr<UpdateClientLifecycleState> _state;
    RuntimeInstallHandoff _handoff;
    bool _active = true;
};

} // namespace qv::updroverkit

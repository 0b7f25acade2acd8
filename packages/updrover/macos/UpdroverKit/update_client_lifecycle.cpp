#include "update_client_lifecycle.h"

#include <stdexcept>

namespace qv::updroverkit {

void UpdateClientLock::lock()
{
    if (isHeldByThisThread()) {
        throw std::logic_error("An update client lock was taken twice by one thread.");
    }
    if (_other && _other->isHeldByThisThread()) {
        throw std::logic_error("The update client's two locks must never be held together.");
    }
    _mutex.lock();
    _owner.store(std::this_thread::get_id());
}

void UpdateClientLock::unlock()
{
    _owner.store(std::thread::id());
    _mutex.unlock();
}

UpdateClientLifecycleState::UpdateClientLifecycleState(QUuid id, UpdateClientLifecycleCounters start)
    : clientID(id),
      _generation(start.generation),
      _stageAttempt(start.stageAttempt),
      _nextHandoffToken(start.nextHandoffToken)
{
}

void UpdateClientLifecycleState::requireLock() const
{
    if (!lock.isHeldByThisThread()) {
        throw std::logic_error("The update client's lifecycle state was used without its lock.");
    }
}

void UpdateClientLifecycleState::dropStagedUpdate()
{
    _activeStagedUpdate.reset();
    _activeStagedAttempt = 0;
}

RuntimeCheckLease UpdateClientLifecycleState::beginCheck()
{
    requireLock();
    const std::uint64_t generation = _generation.next();
    _stageAttempt.next();
    dropStagedUpdate();
    return {generation, _installInProgress};
}

RuntimeStageLease UpdateClientLifecycleState::beginStage(const RuntimeUpdateCheck &check)
{
    requireLock();
    _stageAttempt.next();
    dropStagedUpdate();
    if (_installInProgress) {
        throw RuntimeError::outcome(RuntimeOutcome::installHandoffFailure,
                                    QStringLiteral("An install helper handoff is already in progress."));
    }
    if (check.clientID() != clientID || check.generation() != _generation.current()) {
        throw RuntimeError::outcome(RuntimeOutcome::invalidDescriptor,
                                    QStringLiteral("Update check does not belong to this client generation."));
    }
    return {_generation.current(), _stageAttempt.current()};
}

bool UpdateClientLifecycleState::publishStage(const RuntimeStagedUpdate &staged, const RuntimeStageLease &lease)
{
    requireLock();
    if (_installInProgress || staged.clientID() != clientID || lease.generation != _generation.current()
        || _generation.current() != staged.generation() || lease.stageAttempt != _stageAttempt.current()) {
        return false;
    }
    _activeStagedUpdate = staged;
    _activeStagedAttempt = lease.stageAttempt;
    return true;
}

bool UpdateClientLifecycleState::leaseHolds(const RuntimeStageLease &lease) const
{
    requireLock();
    return !_installInProgress && lease.generation == _generation.current()
           && lease.stageAttempt == _stageAttempt.current();
}

RuntimeInstallHandoff UpdateClientLifecycleState::beginInstall(const RuntimeStagedUpdate &staged)
{
    requireLock();
    const auto sameUpdate = [&](const RuntimeStagedUpdate &active) {
        return active.clientID() == staged.clientID() && active.generation() == staged.generation()
               && active.stagedPath() == staged.stagedPath() && active.stageRoot() == staged.stageRoot()
               && active.stageProvenanceSHA256() == staged.stageProvenanceSHA256()
               && active.artifactPath() == staged.artifactPath();
    };
    const bool ready = !_installInProgress && _activeStagedUpdate && staged.clientID() == clientID
                       && staged.generation() == _generation.current() && sameUpdate(*_activeStagedUpdate)
                       && _activeStagedAttempt == _stageAttempt.current();
    if (!ready) {
        throw RuntimeError::outcome(RuntimeOutcome::installHandoffFailure,
                                    QStringLiteral("No client-bound staged update is ready for helper handoff."));
    }
    const std::uint64_t token = _nextHandoffToken.next();
    _installInProgress = true;
    _activeHandoffToken = token;
    _preparationConfirmed = false;
    // The stored update is handed off, not the caller's copy.
    RuntimeInstallHandoff handoff{token, _generation.current(), _stageAttempt.current(), *_activeStagedUpdate};
    dropStagedUpdate();
    return handoff;
}

bool UpdateClientLifecycleState::rollback(const RuntimeInstallHandoff &handoff)
{
    requireLock();
    if (!_installInProgress || _preparationConfirmed || handoff.token != _activeHandoffToken) {
        return false;
    }
    _installInProgress = false;
    _activeHandoffToken = 0;
    if (handoff.generation != _generation.current() || handoff.stageAttempt != _stageAttempt.current()) {
        // A check or a stage call came in between: its staged update is no longer current.
        return false;
    }
    _activeStagedUpdate = handoff.staged;
    _activeStagedAttempt = handoff.stageAttempt;
    return true;
}

bool UpdateClientLifecycleState::confirm(std::uint64_t token)
{
    requireLock();
    if (!_installInProgress || _preparationConfirmed || token != _activeHandoffToken) {
        return false;
    }
    _preparationConfirmed = true;
    return true;
}

UpdateClientLifecyclePhase UpdateClientLifecycleState::phase() const
{
    if (_installInProgress) {
        return _preparationConfirmed ? UpdateClientLifecyclePhase::confirmed : UpdateClientLifecyclePhase::preparing;
    }
    return _activeStagedUpdate && _activeStagedAttempt == _stageAttempt.current() ? UpdateClientLifecyclePhase::staged
                                                                                  : UpdateClientLifecyclePhase::idle;
}

RuntimePreparationRollbackGuard::RuntimePreparationRollbackGuard(std::shared_ptr<UpdateClientLifecycleState> state,
                                                                 RuntimeInstallHandoff handoff)
    : _state(std::move(state)), _handoff(std::move(handoff))
{
}

RuntimePreparationRollbackGuard::~RuntimePreparationRollbackGuard()
{
    if (_active) {
        std::lock_guard locked(_state->lock);
        _state->rollback(_handoff);
    }
}

bool RuntimePreparationRollbackGuard::confirm()
{
    if (!_active) {
        return false;
    }
    std::lock_guard locked(_state->lock);
    if (!_state->confirm(_handoff.token)) {
        return false;
    }
    _active = false;
    return true;
}

bool RuntimePreparationRollbackGuard::rollBack()
{
    if (!_active) {
        return false;
    }
    _active = false;
    std::lock_guard locked(_state->lock);
    return _state->rollback(_handoff);
}

} // namespace qv::updroverkit

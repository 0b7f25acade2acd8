#include "runtime_update_results.h"

namespace qv::updroverkit {

namespace {

bool isFailure(RuntimeOutcome outcome)
{
    switch (outcome) {
    case RuntimeOutcome::noUpdate:
    case RuntimeOutcome::rolloutIneligible:
    case RuntimeOutcome::freshInstallRequired:
    case RuntimeOutcome::updateAvailable:
        return false;
    default:
        return true;
    }
}

} // namespace

RuntimeUpdateCheck::RuntimeUpdateCheck(RuntimeOutcome outcome, std::optional<ReleaseIndexItem> selectedItem,
                                       std::optional<ReleaseDescriptor> descriptor,
                                       SupportPolicyStatus supportPolicyStatus, QString message, QUuid clientID,
                                       std::uint64_t generation)
    : _outcome(outcome),
      _selectedItem(std::move(selectedItem)),
      _descriptor(std::move(descriptor)),
      _supportPolicyStatus(supportPolicyStatus),
      _message(isFailure(outcome) ? std::move(message) : QString()),
      _clientID(clientID),
      _generation(generation)
{
}

RuntimeStagedUpdate::RuntimeStagedUpdate(ReleaseDescriptor descriptor, QUrl stagedPath, QUrl stageRoot,
                                         QString stageProvenanceSHA256, QList<StageProvenanceEntry> provenanceEntries,
                                         QUrl artifactPath, QUuid clientID, std::uint64_t generation)
    : _descriptor(std::move(descriptor)),
      _stagedPath(std::move(stagedPath)),
      _stageRoot(std::move(stageRoot)),
      _stageProvenanceSHA256(std::move(stageProvenanceSHA256)),
      _provenanceEntries(std::move(provenanceEntries)),
      _artifactPath(std::move(artifactPath)),
      _clientID(clientID),
      _generation(generation)
{
}

} // namespace qv::updroverkit

#pragma once

#include "packages/updrover/macos/UpdroverKit/release_descriptor.h"
#include "packages/updrover/macos/UpdroverKit/release_index.h"
#include "packages/updrover/macos/UpdroverKit/release_support_policy.h"
#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/macos/UpdroverKit/stage_provenance_entry.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace qv::updroverkit {

// What one check of the update client found, bound to the client and the check that
// made it: only that client, while that check is still its latest, acts on it.
class RuntimeUpdateCheck {
public:
    // Made by the update client. A result that is not a failure (noUpdate,
    // rolloutIneligible, freshInstallRequired, updateAvailable) carries no message.
    RuntimeUpdateCheck(RuntimeOutcome outcome, std::optional<ReleaseIndexItem> selectedItem,
                       std::optional<ReleaseDescriptor> descriptor, SupportPolicyStatus supportPolicyStatus,
                       QString message, QUuid clientID, std::uint64_t generation);

    RuntimeOutcome outcome() const { return _outcome; }
    const std::optional<ReleaseIndexItem> &selectedItem() const { return _selectedItem; }
    const std::optional<ReleaseDescriptor> &descriptor() const { return _descriptor; }
    SupportPolicyStatus supportPolicyStatus() const { return _supportPolicyStatus; }
    const QString &message() const { return _message; }
    const QUuid &clientID() const { return _clientID; }
    std::uint64_t generation() const { return _generation; }

private:
    RuntimeOutcome _outcome;
    std::optional<ReleaseIndexItem> _selectedItem;
    std::optional<ReleaseDescriptor> _descriptor;
    SupportPolicyStatus _supportPolicyStatus;
    QString _message;
    QUuid _clientID;
    std::uint64_t _generation;
};

// A staged release, bound like a check result to the client and check it came from.
class RuntimeStagedUpdate {
public:
    // Made by the update client.
    RuntimeStagedUpdate(ReleaseDescriptor descriptor, QUrl stagedPath, QUrl stageRoot, QString stageProvenanceSHA256,
                        QList<StageProvenanceEntry> provenanceEntries, QUrl artifactPath, QUuid clientID,
                        std::uint64_t generation);

    const ReleaseDescriptor &descriptor() const { return _descriptor; }
    // The staged application bundle or package.
    const QUrl &stagedPath() const { return _stagedPath; }
    // The owned stage directory.
    const QUrl &stageRoot() const { return _stageRoot; }
    // The digest text of the stage's provenance marker.
    const QString &stageProvenanceSHA256() const { return _stageProvenanceSHA256; }
    const QList<StageProvenanceEntry> &provenanceEntries() const { return _provenanceEntries; }
    // The artifact file retained in the stage.
    const QUrl &artifactPath() const { return _artifactPath; }
    const QUuid &clientID() const { return _clientID; }
    std::uint64_t generation() const { return _generation; }

private:
    ReleaseDescriptor _descriptor;
    QUrl _stagedPath;
    QUrl _stageRoot;
    QString _stageProvenanceSHA256;
    QList<StageProvenanceEntry> _provenanceEntries;
    QUrl _artifactPath;
    QUuid _clientID;
    std::uint64_t _generation;
};

} // namespace qv::updroverkit

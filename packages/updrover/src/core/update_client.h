#pragma once

#include "packages/updrover/src/core/desktop_version_info.h"
#include "packages/updrover/src/core/release_descriptor.h"
#include "packages/updrover/src/core/release_index.h"
#include "packages/updrover/src/core/release_public_keys.h"
#include "packages/updrover/src/core/staged_update_provenance.h"
#include "packages/updrover/src/core/tool_process_runner.h"
#include "packages/updrover/src/io/safe_zip_extractor.h"
#include "packages/updrover/src/io/update_transport.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

namespace qv {
class Clock;
} // namespace qv

namespace qv::updrover {

// The identity of one UpdateClient. Results hold it and are compared by identity, so a
// result of another client is recognised even when its generation number matches.
class UpdateClientToken {};

// A release found by a check, usable once for one download by the client that made it
// while that check is still the client's latest. Shared: the client marks it used.
struct UpdateCheckResult {
    std::shared_ptr<const UpdateClientToken> token;
    std::uint64_t generation = 0;
    bool used = false;
    ReleaseIndex index;
    ReleaseIndexItem item;
    ReleaseDescriptor descriptor;
};

// A verified, sealed stage, claimable once for the install hand-off. Shared: the client
// marks it claimed.
struct UpdateStageResult {
    bool claimedForDispatch = false;
    std::shared_ptr<const UpdateClientToken> token;
    std::uint64_t generation = 0;
    ReleaseDescriptor descriptor;
    // The staged ".app" for ZIP and DMG artifacts, the stage root for PKG artifacts, as
    // built (not canonicalised).
    QString path;
    // Digest text of the provenance marker's bytes.
    QString provenanceSha256;
    StagedUpdateProvenance provenance;
};

// What the registry keeps about a stage and the claim gives the install hand-off.
struct RetainedVerifiedStage {
    // Canonical: links resolved, normalised.
    QString stagedPath;
    StagedUpdateProvenanceState provenanceState;
    std::shared_ptr<const UpdateClientToken> token;
    std::uint64_t generation = 0;
};

// The verified stages of this application instance by canonical path. Entries are never
// removed: a stage is used once through its stage result's claim flag, and the entry is
// what the claim compares that result against. Shared by every UpdateClient of the
// instance; touched only on the event loop.
class RetainedVerifiedStageRegistry {
public:
    void retain(const QString &canonicalPath, RetainedVerifiedStage stage);
    std::optional<RetainedVerifiedStage> find(const QString &canonicalPath) const;

private:
    QHash<QString, RetainedVerifiedStage> _stages;
};

// Where an UpdateClient downloads, unpacks and runs the system tools.
struct UpdateClientServices {
    // Every download; the composite over HTTP and file URLs in the application.
    std::shared_ptr<UpdateTransport> transport;
    // The macOS tools (ditto, codesign, spctl, stapler, plutil, hdiutil, pkgutil).
    std::shared_ptr<ToolProcessRunner> tools;
    // Ages stages for the sweep of stale ones.
    Clock *clock = nullptr;
    std::shared_ptr<RetainedVerifiedStageRegistry> registry;
    // Where stages are made; empty: this user's private staging folder.
    QString stagingParent;
    // The running application's bundle; empty: the bundle around this executable.
    QString runningApplication;
    // A run from outside an ".app" bundle (a development build) cannot vouch for an update
    // with its own identity. Only a deployment that says so lets such a run stage ZIP
    // updates without those trust gates; otherwise staging refuses.
    bool allowUngatedDevelopmentRun = false;
};

// The updater engine's one entry point: one check of the signed feed, the download,
// verification and staging of what it found, and the one-shot claim of the stage for
// the install hand-off. Every result carries this client's token and its check's
// generation, so results of another client or of an older check are refused. Runs on
// the event loop only.
class UpdateClient {
public:
    static constexpr std::int64_t metadataByteLimit = 4194304;

    // UpdateArgumentError "expectedPackageId" "must not be blank"; the key normalisation
    // errors for unusable keys.
    UpdateClient(QUrl appArchiveUrl, DesktopVersionInfo currentVersion, const QString &expectedPackageId,
                 const ReleasePublicKeyEntries &publicKeys, UpdateClientServices services);
    UpdateClient(const UpdateClient &) = delete;
    UpdateClient &operator=(const UpdateClient &) = delete;

    const QUrl &appArchiveUrl() const;
    const DesktopVersionInfo &currentVersion() const;
    // "3.2.12", no build number.
    const DesktopVersionInfo &updaterVersion() const;
    // "macos".
    const QString &platform() const;
    // "stable".
    const QString &channel() const;
    const QString &expectedPackageId() const;
    const std::shared_ptr<const UpdateClientToken> &token() const;
    // The latest check's generation; 0 before the first check.
    std::uint64_t generation() const;
    const SafeZipExtractor &zipExtractor() const;

    // The release offered to this installation, or none; fails on any refusal. Starts a
    // new generation, which makes every earlier check result stale.
    QCoro::Task<std::shared_ptr<UpdateCheckResult>> checkForUpdate();

    // Downloads, verifies and stages the checked release. A failure after the stage was
    // made deletes it.
    QCoro::Task<std::shared_ptr<UpdateStageResult>> downloadVerifyAndStage(std::shared_ptr<UpdateCheckResult> check,
                                                                           UpdateDownloadProgress onProgress = {});

    // The retained stage for the install hand-off, once per stage result.
    QCoro::Task<RetainedVerifiedStage> claimRetainedVerifiedStageForDispatch(QString expectedPackageId,
                                                                             std::uint64_t generation,
                                                                             std::shared_ptr<const UpdateClientToken> token,
                                                                             std::shared_ptr<UpdateStageResult> stage);

    // What the client keeps; defined with the implementation.
    struct State;

private:
    // Running operations hold the state, so a client dropped while it downloads is
    // never resumed into freed memory.
    std::shared_ptr<State> _state;
};

} // namespace qv::updrover

#pragma once

#include "packages/updrover/macos/UpdroverKit/mac_artifact_stager.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_request.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_transaction.h"
#include "packages/updrover/macos/UpdroverKit/release_support_policy.h"
#include "packages/updrover/macos/UpdroverKit/runtime_configuration.h"
#include "packages/updrover/macos/UpdroverKit/runtime_diagnostics.h"
#include "packages/updrover/macos/UpdroverKit/runtime_update_results.h"
#include "packages/updrover/macos/UpdroverKit/runtime_update_transport.h"
#include "runtime/async/clock.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace qv::updroverkit {

// The install half's two steps the update client drives: preparing an installation under
// a transaction id (a reservation held by the install helper), and committing it once the
// application exits. Both are synchronous; their failures pass through the client's
// failure mapping.
struct UpdateClientInstallHalf {
    std::function<std::shared_ptr<MacInstallReservation>(const MacInstallRequest &request, const QString &transactionID)>
        prepareInstall;
    std::function<InstallTransactionStatus(const std::shared_ptr<MacInstallReservation> &reservation)> commitAfterExit;

    // The steps of an install-helper client (prepareInstall and commitAfterExit of the
    // shapes above), which the client keeps alive.
    template <typename Helper>
    static UpdateClientInstallHalf of(std::shared_ptr<Helper> helper)
    {
        return {[helper](const MacInstallRequest &request, const QString &transactionID) {
                    return helper->prepareInstall(request, transactionID);
                },
                [helper](const std::shared_ptr<MacInstallReservation> &reservation) {
                    return helper->commitAfterExit(reservation);
                }};
    }
};

// The native kit's update facade for one installed application: it checks the release
// feed, downloads, verifies and stages the chosen release, and prepares and commits the
// install hand-off. Every result is bound to this client and to the check it came from:
// only the latest check can be staged, only the latest stage attempt publishes, and one
// hand-off at a time can act. It is complete in itself; nothing in the application drives
// it. Its operations may run concurrently on any threads; of its two locks it holds at most
// one, briefly, and never across a download, a parse, a staging step or a call into the
// install half.
class UpdateClient {
public:
    static constexpr std::int64_t diagnosticsLimit = 80;

    // Construction cannot fail: the configuration was validated when it was made.
    UpdateClient(RuntimeConfiguration configuration, std::shared_ptr<RuntimeUpdateTransport> transport,
                 std::shared_ptr<MacArtifactStager> stager, UpdateClientInstallHalf installHalf,
                 std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());
    UpdateClient(const UpdateClient &) = delete;
    UpdateClient &operator=(const UpdateClient &) = delete;
    ~UpdateClient();

    const RuntimeConfiguration &configuration() const;
    // A copy of the log, taken under its lock.
    RuntimeDiagnosticsRecorder diagnostics() const;
    // What the last check that read an index found; supported until then.
    SupportPolicyStatus supportPolicyStatus() const;

    // Never fails: every failure is the outcome of the result, with its message.
    QCoro::Task<RuntimeUpdateCheck> checkForUpdate();

    // Downloads the checked release's artifact into an owned folder inside
    // `downloadDirectory`, proves it against the signed length and SHA-256, stages it under
    // `stagingRoot` and publishes the staged update. Every failure is a RuntimeError. The
    // progress callback goes to the transport unchanged and may be called from any thread.
    QCoro::Task<RuntimeStagedUpdate> downloadVerifyAndStage(RuntimeUpdateCheck check, QUrl downloadDirectory,
                                                            QUrl stagingRoot, QString expectedTeamIdentifier,
                                                            RuntimeDownloadProgress progress = {});

    // Verifies the stage again, takes it for one hand-off and has the install half prepare
    // the installation under `transactionID`. A failed preparation gives the staged update
    // back when nothing came in between, so it can be prepared again. Synchronous; every
    // failure is a RuntimeError.
    std::shared_ptr<MacInstallReservation> prepareInstall(const RuntimeStagedUpdate &staged,
                                                          const QString &transactionID);

    // Has the install half commit the prepared installation once the application exits.
    // Synchronous; every failure is a RuntimeError. A reservation dropped while still
    // active, without a successful commit, is abandoned at the install half.
    InstallTransactionStatus commitAfterExit(const std::shared_ptr<MacInstallReservation> &reservation);

    // What the client keeps; defined with the implementation.
    struct State;

private:
    // Running operations hold the state, so a client dropped while it downloads is never
    // resumed into freed memory.
    std::shared_ptr<State> _state;
};

} // namespace qv::updroverkit

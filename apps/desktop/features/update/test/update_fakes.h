/*
 * Lets tests drive the real update repository and cubit over a scripted service, with no real
 * updater behind them. A call on the cubit passes through the repository to the fake, which logs
 * the call, waits if its gate is closed, then runs the test's handler. The handler's result or
 * exception travels back the same way, and the rig records published statuses and reported errors.
 * Handlers and gates are plain shared fields, so a test sets them before the step they should
 * affect.
 */
#pragma once

#include "apps/desktop/features/update/cubit/update_cubit.h"
#include "apps/desktop/features/update/repositories/update_repository.h"
#include "apps/desktop/features/update/services/update_service.h"
#include "packages/crash_reporting/stack_trace.h"
#include "packages/crash_reporting/test/recording_tracer.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/async/fake_clock.h"
#include "runtime/core/later_turn.h"

#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace qv::test {

// A service whose outcomes a test scripts. An operation whose gate is closed waits on
// later turns until the test opens it, so screens can be seen mid-operation.
class FakeUpdateService final : public UpdateService {
public:
    // The base gets an empty environment; none of the overrides below calls back into it.
    FakeUpdateService() : UpdateService(UpdateServiceEnvironment{}) {}

    // A handler may throw instead of returning, which makes the operation's task fail with that
    // exception.
    std::function<std::optional<QString>()> onInitialize = [] { return QStringLiteral("1.4.0+140"); };
    std::function<UpdateCheckData()> onCheck = [] { return UpdateCheckData{}; };
    std::function<void()> onDownload = [] {};
    std::function<UpdateRestartKind()> onRestart = [] { return UpdateRestartKind::scheduled; };
    std::function<void(const QUrl &)> onOpenInstaller = [](const QUrl &) {};
    std::function<void()> onOpenSettings = [] {};
    // What initialize found of an earlier run's install.
    bool earlierInstallFailed = false;
    bool checkGateOpen = true;
    bool downloadGateOpen = true;
    bool restartGateOpen = true;
    // Operations in the order they were entered. Names are added before the gate is tested, so a
    // check held by its gate already shows as "check" though onCheck has not run.
    QStringList calls;

    QCoro::Task<std::optional<QString>> initialize() override
    {
        calls << QStringLiteral("initialize");
        co_return onInitialize();
    }
    bool previousInstallFailed() const override { return earlierInstallFailed; }
    QCoro::Task<UpdateCheckData> checkForUpdates() override
    {
        calls << QStringLiteral("check");
        // The gate is read again on each turn, and onCheck is called only after the loop, so a
        // test can still replace the handler while the check waits.
        while (!checkGateOpen) {
            co_await laterTurn();
        }
        co_return onCheck();
    }
    QCoro::Task<void> downloadUpdate() override
    {
        calls << QStringLiteral("download");
        while (!downloadGateOpen) {
            co_await laterTurn();
        }
        onDownload();
    }
    QCoro::Task<UpdateRestartKind> restartApp() override
    {
        calls << QStringLiteral("restart");
        while (!restartGateOpen) {
            co_await laterTurn();
        }
        co_return onRestart();
    }
    QCoro::Task<void> openInstaller(QUrl url) override
    {
        calls << QStringLiteral("openInstaller");
        onOpenInstaller(url);
        // This co_return makes the body a coroutine, so an exception from onOpenInstaller is
        // stored in the task rather than thrown straight at the caller.
        co_return;
    }
    QCoro::Task<void> openMacOSBackgroundItemsSettings() override
    {
        calls << QStringLiteral("openSettings");
        onOpenSettings();
        co_return;
    }
    QCoro::Task<void> dispose() override
    {
        calls << QStringLiteral("dispose");
        co_return;
    }
};

// The state-holder observer: what reached crash reporting, as "{type}: {text}".
class RecordingObserver final : public CubitObserver {
public:
    QStringList reports;
    void onError(const QString &typeName, std::exception_ptr error) override
    {
        try {
            // An exception_ptr gives no access to its text, so it is rethrown and caught to read
            // what().
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            reports << typeName + QStringLiteral(": ") + QString::fromUtf8(e.what());
        }
    }
};

inline UpdateCheckData offered(std::optional<QString> version, std::optional<QUrl> installer = std::nullopt,
                               bool freshInstall = false)
{
    // Values follow the field order of UpdateCheckData. With only version "1.5.0" passed, the
    // result is available, "1.5.0", no installer and freshInstall false.
    return {UpdateCheckKind::available, std::move(version), std::move(installer), freshInstall};
}

inline std::exception_ptr failure(const QString &message)
{
    return std::make_exception_ptr(updrover::UpdateStateError(message));
}

// A cubit over the fake service through a real repository logging below `support`.
struct UpdateFeatureRig {
    QTemporaryDir support;
    std::shared_ptr<FakeUpdateService> service = std::make_shared<FakeUpdateService>();
    RecordingObserver observer;
    // Message text only, without the type name that the observer's reports carry.
    QStringList handledReports;
    std::shared_ptr<UpdateRepository> repository;
    std::shared_ptr<UpdateCubit> cubit;
    QList<UpdateStatus> published;
    StreamSubscription states;
    // Must stay declared before tracer, whose initializer uses it.
    FakeClock clock;
    std::shared_ptr<crash::test::RecordingTracer> tracer = std::make_shared<crash::test::RecordingTracer>(clock);

    UpdateFeatureRig()
    {
        UpdateRepositoryEnvironment environment;
        environment.tracer = tracer;
        // The hooks capture this, and the cubit is given the observer's address, so the rig must
        // stay at one address while they are in use.
        environment.applicationSupportDirectory = [this] { return support.path(); };
        environment.captureHandledError = [this](std::exception_ptr error, crash::StackTrace) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception &e) {
                handledReports << QString::fromUtf8(e.what());
            }
        };
        repository = std::make_shared<UpdateRepository>(service, std::move(environment));
        cubit = std::make_shared<UpdateCubit>(repository, &observer);
        states = cubit->stream().listen([this](const UpdateState &state) { published << state.status; });
    }
    // Cancelling comes before any member is destroyed, so the listener cannot append to published
    // once that list is gone.
    ~UpdateFeatureRig() { states.cancel(); }
};

} // namespace qv::test

#pragma once

#include "packages/common/widgets/provider_scope.h"

#include <QPointer>
#include <QString>

#include <memory>

namespace qv {

namespace platform {
class SimulatedSystemTools;
}

class BinaryMessenger;
class Clock;
class CubitObserver;
class ErrorReporter;
class SentryService;
class UpdateCubit;

// The application's bundle identifier, which every installed update must carry.
inline constexpr const char *kApplicationBundleIdentifier = "com.quorvane.app";

// What the update feature takes from the UI instance it runs in. The engine's checks and
// downloads keep themselves alive while they run, also after the instance is gone: they
// share the clock and ask the messenger only while it exists.
struct UpdateFeatureContext {
    QPointer<BinaryMessenger> messenger;
    std::shared_ptr<Clock> clock;
    CubitObserver *observer = nullptr;
    std::weak_ptr<ErrorReporter> errors;
    std::weak_ptr<SentryService> sentry;
};

// The system tools the updater engine runs here: the deployment's trust answers, ditto
// unpacking app ZIPs with the engine's own checks, and the disk-image and installer-package
// tools, which refuse on this system.
void installUpdateEngineTools(platform::SimulatedSystemTools &tools);

// A new UpdateCubit over a new service and repository for the deployment's update
// profile; its start-up check runs without being awaited.
std::shared_ptr<UpdateCubit> createUpdateCubit(const UpdateFeatureContext &context);

// The scaffold's entry for the update state holder: made on first use, closed with the scaffold.
ProviderScope::Entry updateCubitEntry(UpdateFeatureContext context);

// Opens the update dialog over `scaffold` whenever an update becomes available.
void listenForUpdatePrompts(QWidget *scaffold);

} // namespace qv

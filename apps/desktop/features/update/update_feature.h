#pragma once

#include "packages/common/widgets/provider_scope.h"

#include <QString>

#include <memory>

namespace qv {

class BinaryMessenger;
class Clock;
class CubitObserver;
class ErrorReporter;
class SentryService;
class UpdateCubit;

// The application's bundle identifier, which every installed update must carry.
inline constexpr const char *kApplicationBundleIdentifier = "com.quorvane.app";

// What the update feature takes from the UI instance it runs in.
struct UpdateFeatureContext {
    BinaryMessenger *messenger = nullptr;
    Clock *clock = nullptr;
    CubitObserver *observer = nullptr;
    std::weak_ptr<ErrorReporter> errors;
    std::weak_ptr<SentryService> sentry;
};

// A new UpdateCubit over a new service and repository for the deployment's update
// profile; its start-up check runs without being awaited.
std::shared_ptr<UpdateCubit> createUpdateCubit(const UpdateFeatureContext &context);

// The scaffold's entry for the update state holder: made on first use, closed with the scaffold.
ProviderScope::Entry updateCubitEntry(UpdateFeatureContext context);

// Opens the update dialog over `scaffold` whenever an update becomes available.
void listenForUpdatePrompts(QWidget *scaffold);

} // namespace qv

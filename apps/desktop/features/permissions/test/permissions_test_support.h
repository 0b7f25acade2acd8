/*
 * Supplies the doubles for the permission tests. NativePermissions joins the real macOS service to
 * the real channel adapter over two linked messengers, so a test changes a scripted system answer
 * and the value travels the whole channel. DeferredPermissionsService skips the channel and holds
 * each grant query open until the test releases it. RecordingObserver keeps reported errors as
 * text for comparison.
 */
#pragma once

#include "apps/desktop/features/permissions/bloc/permissions_cubit.h"
#include "apps/desktop/features/permissions/repository/permissions_repository.h"
#include "apps/desktop/features/permissions/services/microphone_permission.h"
#include "apps/desktop/features/permissions/services/permissions_service.h"
#include "apps/desktop/native/permissions_channel_adapter.h"
#include "packages/common/widgets/url_launcher.h"
#include "platform/permissions/sim/sim_permission_checks.h"
#include "runtime/async/fake_clock.h"
#include "runtime/async/spawn.h"
#include "testkit/testkit.h"

#include <QList>
#include <QUrl>

#include <deque>
#include <memory>

namespace qv::permissionstest {

class RecordingObserver final : public CubitObserver {
public:
    void onError(const QString &typeName, std::exception_ptr error) override
    {
        // The type name comes first, giving texts such as "PermissionsCubit: No app opened ...",
        // so a test can tell who reported the error.
        errors << typeName + QStringLiteral(": ") + describeError(error);
    }
    QStringList errors;
};

// The macOS service over the native host's own channel end with scripted system
// answers, a scriptable microphone gate and a URL opener that records what it opens.
struct NativePermissions {
    NativePermissions()
    {
        BinaryMessenger::link(appSide, hostSide);
        grantAll();
    }

    void grantAll()
    {
        checks.accessibilityTrusted = true;
        checks.listenAccess = platform::ListenEventAccess::Granted;
        microphone->authorization = MicrophoneAuthorization::authorized;
    }

    std::shared_ptr<PermissionsServiceMacos> makeService()
    {
        // The opener captures this, so the NativePermissions object must stay in place and outlive
        // the service made from it.
        return std::make_shared<PermissionsServiceMacos>(appSide, microphone, [this](const QUrl &url) {
            // Recorded before the refusal, so that a failed attempt can be checked too.
            opened << url;
            if (openerRefuses) {
                throw UrlLaunchError(url);
            }
        });
    }

    BinaryMessenger appSide;
    BinaryMessenger hostSide;
    platform::SimPermissionChecks checks;
    // Reset to make the native side stop answering.
    std::unique_ptr<PermissionsChannelAdapter> adapter = std::make_unique<PermissionsChannelAdapter>(hostSide, checks);
    std::shared_ptr<SimulatedMicrophonePermission> microphone = std::make_shared<SimulatedMicrophonePermission>();
    QList<QUrl> opened;
    bool openerRefuses = false;
};

// A service whose every query waits until the test answers it, oldest first.
class DeferredPermissionsService final : public PermissionsService {
public:
    struct Query {
        Permission permission;
        StreamController<bool> answer = StreamController<bool>::single();
    };

    std::vector<Permission> requiredPermissions() const override
    {
        return {Permission::accessibility, Permission::inputMonitoring, Permission::microphone};
    }
    QCoro::Task<bool> isGranted(Permission permission) override
    {
        auto query = std::make_shared<Query>(Query{permission});
        queries.push_back(query);
        // Suspends until answerCheck() adds a value. The local pointer keeps the query alive after
        // it has been removed from the queue.
        const bool granted = co_await query->answer.stream().first();
        co_return granted;
    }
    QCoro::Task<bool> canPrompt(Permission) override { co_return true; }
    QCoro::Task<void> request(Permission) override { co_return; }
    QCoro::Task<void> openSettings(Permission) override { co_return; }

    // Answers the three queries of the oldest open check: granted unless in `missing`.
    void answerCheck(const std::vector<Permission> &missing)
    {
        // At least three queries must be waiting, as front() on an empty deque is undefined.
        for (int i = 0; i < 3; ++i) {
            std::shared_ptr<Query> query = queries.front();
            queries.pop_front();
            query->answer.add(std::find(missing.begin(), missing.end(), query->permission) == missing.end());
        }
        // Lets the answered check run on before the caller answers another one, which keeps the
        // order of results under the test's control.
        test::pumpPending();
    }

    std::deque<std::shared_ptr<Query>> queries;
};

} // namespace qv::permissionstest

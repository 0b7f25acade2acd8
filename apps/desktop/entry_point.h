#pragma once

#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_location.h"
#include "apps/desktop/services/background_app_service.h"
#include "apps/desktop/signed_in_chain.h"
#include "packages/common/widgets/url_launcher.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

namespace qv::crash {
class Transaction;
}

namespace qv {

class AppContext;
class AuthenticationRepository;
class TrayFacility;
class UiInstance;

// The window argument of the indicator instance; any other starts the main app.
inline constexpr const char *kIndicatorWindowArgument = kDictationIndicatorWindowArgument;

inline constexpr QSize kMainWindowSize{1000, 700};

// The main instance's start-up, one step each. A step that fails ends the start-up
// there: the steps after it do not run and the root view is never attached.
class MainAppSteps {
public:
    virtual ~MainAppSteps() = default;

    virtual void startClientVersionLookup() = 0;             // not awaited
    virtual void installStateHolderObserver() = 0;
    virtual void setDefaultPushToTalkCombo() = 0;            // the fn key
    virtual QCoro::Task<void> loadEnvironment() = 0;         // "assets/env_prd.txt"
    virtual QCoro::Task<void> useDeviceLocale() = 0;
    virtual QCoro::Task<void> setUpWindow() = 0;             // 1000 × 700, also the minimum
    virtual QCoro::Task<void> initializeBackground() = 0;    // close-to-tray and the tray
    virtual QCoro::Task<void> initializeCloudClient() = 0;
    virtual QCoro::Task<void> initializeAnalytics() = 0;     // reports its failure itself
    virtual void attachRootView() = 0;
};

// Runs the steps in their order, each awaited before the next starts; each is a span of
// `trace` (the start's performance trace) when there is one.
QCoro::Task<void> runMainApp(std::shared_ptr<MainAppSteps> steps, std::shared_ptr<crash::Transaction> trace = nullptr);

// What tests put in place of the production objects; what is left empty is the real one.
struct MainAppOverrides {
    QString environmentPath;                                                    // else the deployment's
    std::function<std::unique_ptr<TrayFacility>()> tray;                        // else the system tray
    std::function<QCoro::Task<void>()> analytics;                               // else analytics of the frame
    std::function<std::shared_ptr<AuthenticationRepository>(AppContext &)> identity;
    std::function<SignedInChain(AppContext &)> signedInChain;
    BackgroundAppService::ExitProcess exitProcess;                              // else the application's exit
    UrlLauncher::Opener openUrl;                                                // else the system's opener
};

// The steps over the instance's context.
std::shared_ptr<MainAppSteps> contextMainAppSteps(QPointer<UiInstance> instance, MainAppOverrides overrides = {});

// The instance's start: crash reporting first, then the main app's start-up or, for the
// indicator's window argument, the indicator's. A failure that ends it goes to the
// instance's uncaught-error handling.
QCoro::Task<void> runInstance(QPointer<UiInstance> instance, MainAppOverrides overrides = {});

// The signed-in chain as far as it is built: the per-session shortcut repository and
// the main scaffold.
SignedInChain defaultSignedInChain(AppContext &context);

} // namespace qv

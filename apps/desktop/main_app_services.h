#pragma once

#include <memory>

namespace qv {

class AuthenticationRepository;
class BackgroundAppService;
class FederatedRestCaller;
class PushToTalkShortcutService;
class TrayFacility;
class WindowManager;

// The main instance's own long-lived objects, made by its start-up; the indicator
// instance has none of them. They survive sign-out.
struct MainAppServices {
    MainAppServices();
    ~MainAppServices();

    std::unique_ptr<PushToTalkShortcutService> pushToTalk;
    std::unique_ptr<WindowManager> windowManager;
    std::unique_ptr<TrayFacility> tray;
    std::unique_ptr<BackgroundAppService> background;
    // Built by the first use (the sign-in gate); building it may fail.
    std::shared_ptr<AuthenticationRepository> identity;
    // The REST API's signed call behind the identity-pool federation of the signed-in
    // user; set with the identity repository.
    std::shared_ptr<FederatedRestCaller> restCaller;
};

} // namespace qv

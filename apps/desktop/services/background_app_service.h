#pragma once

#include <QString>

#include <functional>

namespace qv {

class TrayFacility;
class WindowManager;
struct TrayEvent;

// Keeps the app running in the background: closing the main window only hides it, and
// the tray icon's two-item menu brings the window back or quits the app. Set up once by
// the main instance's start-up; handles window and tray events from then on.
class BackgroundAppService {
public:
    struct Labels {
        QString open;
        QString quit;
    };
    using ExitProcess = std::function<void(int status)>;

    static constexpr const char *kTrayIconAsset = ":/assets/images/tray_icon.png";

    // `labels` are taken once, in the locale current at start-up.
    BackgroundAppService(WindowManager &window, TrayFacility &tray, Labels labels, ExitProcess exitProcess);

    void initialize();

    void onWindowClose();
    void onTrayEvent(const TrayEvent &event);

private:
    void show();
    void quitApp();
    void showMenu();

    WindowManager &_window;
    TrayFacility &_tray;
    Labels _labels;
    ExitProcess _exitProcess;
};

} // namespace qv

#pragma once

#include "apps/desktop/test/app_test_support.h"

#include <functional>
#include <vector>

class QWidget;

namespace qv::apptest {

// A screen of the app, from a started TestApp: what brings it up and gives the window it
// lies in, the keyboard at the screen's first control; whether its texts follow a change
// of language while it shows (the settings dialog is built in the language of its opening).
struct AppScreen {
    const char *name;
    std::function<QWidget *(TestApp &)> show;
    bool followsLanguage = true;
};

// The screens the app composes without a back end: the login view, the permissions
// screen, each tab of the main window and the pages of Settings.
const std::vector<AppScreen> &appScreens();

} // namespace qv::apptest

#pragma once

#include <QtGlobal>

namespace qv {
class UiInstance;
}

// The app library's one exported entry; the runtime calls it once per UI instance.
extern "C" Q_DECL_EXPORT void quorvane_app_main(qv::UiInstance *instance);

// Symbol name the native host resolves in libApp.so.
inline constexpr const char *kAppEntrySymbol = "quorvane_app_main";

#pragma once

#include "packages/common/widgets/provider_scope.h"

namespace qv {

class AppContext;
struct MainScaffoldParts;

// The dictation orchestrator of one signed-in session, made at once below the
// per-session repositories (which it reads from the scopes above) and disposed when the
// session's tree goes.
ProviderScope::Entry dictationUseCaseEntry(AppContext &context);

// The Dictation tab: its state holder (which saves every dictated text), its page and
// the toast of its failed saves and deletes.
void addDictationTab(MainScaffoldParts &parts, AppContext &context);

} // namespace qv

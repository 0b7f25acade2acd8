#pragma once

#include "packages/common/widgets/provider_scope.h"

#include <functional>
#include <vector>

class QWidget;

namespace qv {

// Builds a fresh subtree below `parent`; a gate calls it whenever it shows what lies inside it.
using BuildInner = std::function<QWidget *(QWidget *parent)>;
// A gate of the chain: given what lies inside it, builds its own view, which decides
// when to show that inside (and removes it, with every object in it, when it stops).
using ChainGate = std::function<QWidget *(QWidget *parent, BuildInner inner)>;

// A gate that always shows what lies inside it: the place of a gate not yet built.
ChainGate passThrough();

// What exists only while a user is signed in, outside in: the permissions gate, the
// per-session repositories, the settings gate, the dictation orchestrator, the
// onboarding gate and the main scaffold. Leaving the signed-in state (or a gate
// hiding its inside) removes the inside innermost first: the scaffold's and the
// onboarding gate's holders close, the orchestrator's disposal starts, then the
// repositories' (shortcut before microphone); each starts without waiting for the one
// before. A new sign-in builds all of it from scratch.
struct SignedInChain {
    // Shows its inside only while the Accessibility, Input Monitoring and Microphone
    // permissions are all granted.
    ChainGate permissionsGate = passThrough();
    // In this order: user settings, microphone selection, dictation shortcut, dictation
    // sounds; each made on first read, released as its entry says.
    std::vector<ProviderScope::Entry> sessionRepositories;
    // Waits until the user's settings are loaded, then shows its inside.
    ChainGate settingsGate = passThrough();
    // The dictation orchestrator, made at once when the settings gate shows its inside.
    std::vector<ProviderScope::Entry> sessionOrchestrator;
    // Shows the main scaffold once onboarding is complete.
    ChainGate onboardingGate = passThrough();
    BuildInner mainScaffold;

    QWidget *build(QWidget *parent) const;
};

} // namespace qv

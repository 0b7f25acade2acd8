#pragma once

// Hooks for the automated smoke-test host (relaunch suppression and the like) act only in
// builds with tests, which define QUORVANE_TEST_HOOKS for the update kit and everything
// built on it; everywhere else they are inert.
namespace qv::updrover_macos {
#ifdef QUORVANE_TEST_HOOKS
inline constexpr bool kUpdroverTestHooksHonoured = true;
#else
inline constexpr bool kUpdroverTestHooksHonoured = false;
#endif
} // namespace qv::updrover_macos

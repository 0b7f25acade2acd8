#pragma once

#include "apps/desktop/native/generated_plugin_registrant.h"
#include "apps/desktop/native/native_platform.h"

#include <memory>

namespace qv {

class IndicatorPlacement;
class IndicatorPointer;
class IndicatorWindowLifecycle;
class Runtime;

// Equips every window created after the main one (in this system: the dictation
// indicator) with the plugins and the channel "quorvane/indicator_window", and owns
// the objects serving the newest such window: activation and exposure changes passed on
// to its instance (IndicatorWindowLifecycle), click-through outside the pill with hover
// reports (IndicatorPointer) and following the user's screen (IndicatorPlacement).
class IndicatorWindowChannelAdapter {
public:
    // Installs the runtime's window-created hook, replacing any earlier one; the
    // hook holds this adapter weakly.
    IndicatorWindowChannelAdapter(Runtime &runtime, NativePlatform platform, PluginRegistrations plugins);
    ~IndicatorWindowChannelAdapter();
    IndicatorWindowChannelAdapter(const IndicatorWindowChannelAdapter &) = delete;
    IndicatorWindowChannelAdapter &operator=(const IndicatorWindowChannelAdapter &) = delete;

    IndicatorWindowLifecycle *lifecycle() const { return _lifecycle.get(); }
    IndicatorPointer *pointer() const { return _pointer.get(); }
    IndicatorPlacement *placement() const { return _placement.get(); }

    // What the hook and the channel handler hold: the adapter while it lives.
    struct Link {
        IndicatorWindowChannelAdapter *adapter;
    };

private:
    friend void equipWindow(UiInstance &, const std::weak_ptr<Link> &, const NativePlatform &, const PluginRegistrations &);

    std::unique_ptr<IndicatorWindowLifecycle> _lifecycle;
    std::unique_ptr<IndicatorPointer> _pointer;
    std::unique_ptr<IndicatorPlacement> _placement;
    std::shared_ptr<Link> _link;
};

} // namespace qv

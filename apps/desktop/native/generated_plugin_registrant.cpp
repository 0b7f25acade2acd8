#include "generated_plugin_registrant.h"

#include "packages/capturio_macos/capturio_macos_plugin.h"
#include "packages/updrover/macos/updrover_plugin.h"

#include "runtime/instance/plugin_registry.h"
#include "runtime/instance/ui_instance.h"

namespace qv {

PluginRegistrations generatedPlugins(const NativePlatform &platform)
{
    // The one list of plugins. A plugin that gets a native object is registered by
    // giving its row a factory here; the order of the rows is the order on every
    // instance. Rows without a factory are facilities the app reaches directly in
    // its own process, so an instance needs nothing registered for them.
    return {
        {QStringLiteral("CognitoAuthPlugin"), nullptr},           // identity pool sign-in: the app's own HTTP client
        {QStringLiteral("CloudSecureStoragePlugin"), nullptr},    // the cloud client's storage: QtKeychain in the app
        {QStringLiteral("AudioSessionPlugin"), nullptr},          // no audio session to configure on Linux
        {QStringLiteral("IdentitySignInPlugin"), nullptr},        // web sign-in: the app opens the browser and listens itself
        {QStringLiteral("ConnectivityPlugin"), nullptr},          // network state: Qt Network in the app
        {QStringLiteral("MultiWindowPlugin"), nullptr},           // windows and window channels: built into every instance by the runtime
        {QStringLiteral("UpdroverPlugin"),                        // the update channel "updrover": the native update kit
         [] { return std::make_unique<updrover_macos::UpdroverPlugin>(); }},
        {QStringLiteral("DeviceInfoPlugin"), nullptr},            // device and system information: Qt in the app
        {QStringLiteral("AnalyticsPlugin"), nullptr},             // analytics: the app's own client
        {QStringLiteral("AnalyticsCorePlugin"), nullptr},         // shared analytics set-up: the app's own client
        {QStringLiteral("CrashCollectionPlugin"), nullptr},       // crash collection: the app's own client
        {QStringLiteral("MicrophonePermissionPlugin"), nullptr},  // Linux has no microphone permission to ask for
        {QStringLiteral("SecureCredentialStoragePlugin"), nullptr}, // sign-in credentials: QtKeychain in the app
        {QStringLiteral("SoundEffectPlugin"), nullptr},           // cue sounds: Qt Multimedia in the app
        {QStringLiteral("AudioPlaybackPlugin"), nullptr},         // playback: Qt Multimedia in the app
        {QStringLiteral("PackageInfoPlugin"), nullptr},           // version and build number: compiled into the app
        {QStringLiteral("CapturioMacOsPlugin"),                   // the audio-capture channels, one recorder registry per instance
         [&audio = platform.audio] { return std::make_unique<capturio_macos::CapturioMacOsPlugin>(audio); }},
        {QStringLiteral("ScreenInfoPlugin"), nullptr},            // displays: Qt in the app
        {QStringLiteral("CrashReportingPlugin"), nullptr},        // crash reporting: the app's own client
        {QStringLiteral("PreferencesPlugin"), nullptr},           // legacy preferences: QSettings in the app
        {QStringLiteral("TrayPlugin"), nullptr},                  // tray icon and menu: Qt in the app
        {QStringLiteral("UrlOpenerPlugin"), nullptr},             // opening links: Qt in the app
        {QStringLiteral("WindowManagerPlugin"), nullptr},         // the app shapes its own host window through Qt
    };
}

void registerGeneratedPlugins(UiInstance &instance, const PluginRegistrations &plugins)
{
    for (const PluginRegistration &registration : plugins) {
        if (registration.make) {
            instance.plugins().add(registration.make());
        }
    }
}

} // namespace qv

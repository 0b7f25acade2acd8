#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_app.h"

#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_window_service.h"
#include "apps/desktop/features/dictation_indicator_window/movable_indicator.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"
#include "packages/theme/theme_data.h"
#include "runtime/async/spawn.h"
#include "runtime/instance/ui_instance.h"

#include <QVBoxLayout>

namespace qv {

namespace {

// The instance closed while it was starting.
class IndicatorClosedError : public Error {
public:
    IndicatorClosedError() : Error("The indicator window closed while it was starting.") {}
};

} // namespace

DictationIndicatorApp::DictationIndicatorApp(UiInstance &instance, const DictationIndicatorParts &parts, QWidget *parent)
    : QWidget(parent)
    , _cubit(std::make_unique<DictationIndicatorCubit>(std::make_unique<DictationIndicatorRepository>(instance, parts.errors),
                                                       parts.observer, parts.errors))
{
    setObjectName(QStringLiteral("DictationIndicatorApp"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto *theme = new ThemedRoot(ThemeDataContainer::desktop(), this);
    theme->setAttribute(Qt::WA_TranslucentBackground);
    theme->setAutoFillBackground(false);
    // The page is transparent: only the pill and its cards are drawn.
    theme->setStyleSheet(theme->styleSheet() + QStringLiteral("\nqv--ThemedRoot { background: transparent; }"));
    _movable = new MovableIndicator(*_cubit, *parts.clock, theme);
    auto *themeLayout = new QVBoxLayout(theme);
    themeLayout->setContentsMargins(0, 0, 0, 0);
    themeLayout->addWidget(_movable);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(theme);
    spawn(_cubit->initialize(), parts.errors, QStringLiteral("DictationIndicatorCubit"));
}

DictationIndicatorApp::~DictationIndicatorApp()
{
    // The views go before the holder they listen to.
    delete _movable;
    _movable = nullptr;
}

QCoro::Task<void> runIndicatorWindow(QPointer<UiInstance> instance, DictationIndicatorParts parts)
{
    if (!instance) {
        throw IndicatorClosedError();
    }
    // Only for the set-up and the showing; the state holder has its own.
    DictationIndicatorWindowService window(*instance, StreamController<bool>::broadcast(Delivery::Sync, parts.errors));
    co_await window.initialize();
    co_await parts.localeSettings->useDeviceLocale();
    if (!instance) {
        throw IndicatorClosedError();
    }
    auto *provider = new TranslationProvider(*parts.localeSettings, nullptr);
    provider->setAttribute(Qt::WA_TranslucentBackground);
    auto *app = new DictationIndicatorApp(*instance, parts, provider);
    provider->layout()->addWidget(app);
    instance->setRootView(provider);
    co_await window.show();
}

} // namespace qv

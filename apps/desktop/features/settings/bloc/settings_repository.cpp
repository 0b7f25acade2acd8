#include "apps/desktop/features/settings/bloc/settings_repository.h"

#include "runtime/channels/channel_errors.h"
#include "runtime/core/error_reporter.h"

namespace qv {

namespace {
std::string describeCause(const std::exception_ptr &cause)
{
    return "SettingsRepositoryException: " + describeError(cause).toStdString();
}
} // namespace

LaunchAtStartupService::LaunchAtStartupService(BinaryMessenger &messenger)
    : _channel(QStringLiteral("quorvane/launch_at_startup"), messenger)
{
}

QCoro::Task<bool> LaunchAtStartupService::isEnabled()
{
    const QCborValue answer = co_await _channel.invokeMethod(QStringLiteral("isEnabled"));
    co_return answer.isBool() && answer.toBool();
}

SettingsRepositoryException::SettingsRepositoryException(std::exception_ptr cause)
    : Error(describeCause(cause)), _cause(std::move(cause))
{
}

SettingsRepository::SettingsRepository(BinaryMessenger &messenger) : _launchAtStartup(messenger) {}

QCoro::Task<bool> SettingsRepository::loadLaunchAtStartup()
{
    std::exception_ptr failure;
    try {
        const bool enabled = co_await _launchAtStartup.isEnabled();
        co_return enabled;
    } catch (const PlatformException &) {
        failure = std::current_exception();
    } catch (const NotImplementedError &) {
        failure = std::current_exception();
    }
    throw SettingsRepositoryException(failure);
}

} // namespace qv

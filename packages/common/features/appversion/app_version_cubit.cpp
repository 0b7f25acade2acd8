#include "packages/common/features/appversion/app_version_cubit.h"

namespace qv {

QString displayVersion(const PackageInfo &info)
{
    QString build = info.buildNumber;
    if (build.isEmpty() && info.version.contains(u'+')) {
        build = info.version.mid(info.version.lastIndexOf(u'+') + 1);
    }
    return build.isEmpty() ? info.version : QStringLiteral("%1 (%2)").arg(info.version, build);
}

AppVersionCubit::AppVersionCubit(PackageInfoReader reader, CubitObserver *observer)
    : Cubit(AppVersionState{}, observer), _reader(std::move(reader))
{
}

AppVersionCubit::~AppVersionCubit()
{
    *_alive = false;
}

QCoro::Task<void> AppVersionCubit::loadAppVersion()
{
    const std::weak_ptr<bool> alive = _alive;
    emit(state().copyWith(AppVersionStatus::loading));
    std::exception_ptr failure;
    try {
        const PackageInfo info = co_await _reader();
        if (alive.expired() || isClosed()) {
            co_return;
        }
        if (info.version.isEmpty()) {
            emit(state().copyWith(AppVersionStatus::error, std::nullopt, QStringLiteral("Version info unavailable")));
            co_return;
        }
        emit(state().copyWith(AppVersionStatus::loaded, displayVersion(info)));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired() || isClosed()) {
        co_return;
    }
    addError(failure);
    emit(state().copyWith(AppVersionStatus::error, std::nullopt, QStringLiteral("Failed to load version info")));
}

} // namespace qv

#pragma once

#include "packages/common/features/appversion/package_info.h"
#include "runtime/async/cubit.h"

#include <QString>

#include <memory>
#include <optional>

namespace qv {

enum class AppVersionStatus { initial, loading, loaded, error };

struct AppVersionState {
    AppVersionStatus status = AppVersionStatus::initial;
    QString version;
    QString error;

    AppVersionState copyWith(AppVersionStatus newStatus, std::optional<QString> newVersion = std::nullopt,
                             std::optional<QString> newError = std::nullopt) const
    {
        return {newStatus, newVersion.value_or(version), newError.value_or(error)};
    }

    friend bool operator==(const AppVersionState &, const AppVersionState &) = default;
};

// The version label's state: "<version> (<build>)" once the package information is read.
class AppVersionCubit : public Cubit<AppVersionState> {
public:
    AppVersionCubit(PackageInfoReader reader, CubitObserver *observer);
    ~AppVersionCubit() override;

    QCoro::Task<void> loadAppVersion();

private:
    PackageInfoReader _reader;
    // Tells a load that resumes after the holder is gone not to touch it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The label's version text: the version, then " (<build>)" when there is a build number
// (taken from after the last '+' of the version when the package gives none).
QString displayVersion(const PackageInfo &info);

} // namespace qv

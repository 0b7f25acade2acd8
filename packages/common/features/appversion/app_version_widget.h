#pragma once

#include "packages/common/features/appversion/app_version_cubit.h"
#include "runtime/core/error_reporter.h"

#include <QWidget>

#include <memory>

QT_FORWARD_DECLARE_CLASS(QLabel)

namespace qv {

// The settings dialog's version label: owns its state holder, starts loading at once and
// shows "VERSION <version>" once loaded, nothing in any other state.
class AppVersionWidget : public QWidget {
    Q_OBJECT

public:
    AppVersionWidget(PackageInfoReader reader, CubitObserver *observer, std::weak_ptr<ErrorReporter> errors,
                     QWidget *parent = nullptr);
    ~AppVersionWidget() override;

    const AppVersionCubit &cubit() const { return *_cubit; }

private:
    void render(const AppVersionState &state);

    std::unique_ptr<AppVersionCubit> _cubit;
    QLabel *_label;
    StreamSubscription _subscription;
};

} // namespace qv

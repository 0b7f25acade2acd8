#include "packages/common/features/appversion/app_version_widget.h"

#include "runtime/async/spawn.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qv {

AppVersionWidget::AppVersionWidget(PackageInfoReader reader, CubitObserver *observer,
                                   std::weak_ptr<ErrorReporter> errors, QWidget *parent)
    : QWidget(parent), _cubit(std::make_unique<AppVersionCubit>(std::move(reader), observer)), _label(new QLabel(this))
{
    setObjectName(QStringLiteral("AppVersionWidget"));
    _label->setObjectName(QStringLiteral("AppVersionLabel"));
    // The theme's small body style in grey.
    QFont font = _label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    _label->setFont(font);
    _label->setStyleSheet(QStringLiteral("color: #8a8a8a;"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_label);

    render(_cubit->state());
    _subscription = _cubit->stream().listen([this](const AppVersionState &state) { render(state); });
    spawn(_cubit->loadAppVersion(), std::move(errors), QStringLiteral("AppVersionWidget"));
}

AppVersionWidget::~AppVersionWidget()
{
    _subscription.cancel();
    // Closing a state holder only ends its stream; there is nothing to wait for.
    spawn(_cubit->close(), std::weak_ptr<ErrorReporter>(), QStringLiteral("AppVersionWidget"));
}

void AppVersionWidget::render(const AppVersionState &state)
{
    // Only a loaded version is shown; the error text never is.
    const bool loaded = state.status == AppVersionStatus::loaded;
    _label->setText(loaded ? QStringLiteral("VERSION %1").arg(state.version) : QString());
    _label->setVisible(loaded);
}

} // namespace qv

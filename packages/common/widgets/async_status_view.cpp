#include "packages/common/widgets/async_status_view.h"

#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/progress_indicator.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

AsyncStatusView::AsyncStatusView(QWidget *child, QWidget *parent)
    : QWidget(parent), _pages(new QVBoxLayout(this)), _loading(new QWidget(this)), _child(child),
      _error(new QWidget(this)), _errorIcon(new QLabel(_error)), _message(new QLabel(_error)),
      _retry(new QPushButton(_error))
{
    setObjectName(QStringLiteral("AsyncStatusView"));

    auto *loadingLayout = new QVBoxLayout(_loading);
    auto *spinner = new CircularProgressIndicator(32, 2.0, _loading);
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);

    const ThemeDataContainer &theme = themeOf(this);
    _errorIcon->setObjectName(QStringLiteral("AsyncStatusErrorIcon"));
    showIcon(*_errorIcon, IconName::error, theme.colorScheme.error, 32);
    _message->setObjectName(QStringLiteral("AsyncStatusMessage"));
    _message->setAlignment(Qt::AlignCenter);
    _message->setWordWrap(true);
    applyTextStyle(_message, theme.typography[TextSlot::bodyMedium]);
    _retry->setObjectName(QStringLiteral("AsyncStatusRetryButton"));
    setButtonVariant(_retry, ButtonVariant::outlined);
    pressOnEnter(_retry);
    connect(_retry, &QPushButton::clicked, this, [this] {
        if (_onRetry) {
            _onRetry();
        }
    });
    auto *errorLayout = new QVBoxLayout(_error);
    errorLayout->addStretch();
    errorLayout->addWidget(_errorIcon, 0, Qt::AlignHCenter);
    errorLayout->addSpacing(8);
    errorLayout->addWidget(_message);
    errorLayout->addSpacing(16);
    errorLayout->addWidget(_retry, 0, Qt::AlignHCenter);
    errorLayout->addStretch();

    // One page shows at a time. The hidden ones take no room: the view is as tall as the
    // page it shows, not as its tallest page (a short list would be stretched to the
    // error page's height).
    _pages->setContentsMargins(0, 0, 0, 0);
    _pages->setSpacing(0);
    _pages->addWidget(_loading);
    if (_child) {
        _pages->addWidget(_child);
    }
    _pages->addWidget(_error);
    showPage(_loading);
    followTexts(this, [this] { render(); });
}

void AsyncStatusView::setStatus(AsyncCommandStatus status, std::optional<QString> errorMessage,
                                std::function<void()> onRetry)
{
    _status = status;
    _errorMessage = std::move(errorMessage);
    _onRetry = std::move(onRetry);
    render();
}

void AsyncStatusView::render()
{
    const Translations &t = textsAt(this);
    switch (_status) {
    case AsyncCommandStatus::initial:
    case AsyncCommandStatus::running:
        showPage(_loading);
        break;
    case AsyncCommandStatus::completed:
        if (_child) {
            showPage(_child);
        }
        break;
    case AsyncCommandStatus::error:
        _message->setText(_errorMessage.value_or(t.app().retry().internet().message()));
        _retry->setText(t.app().retry().message());
        _retry->setVisible(bool(_onRetry));
        showPage(_error);
        break;
    }
}

void AsyncStatusView::showPage(QWidget *page)
{
    for (QWidget *each : {_loading, _child, _error}) {
        if (each && each != page) {
            each->hide();
        }
    }
    page->show();
}

} // namespace qv

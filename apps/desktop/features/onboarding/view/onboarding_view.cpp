#include "apps/desktop/features/onboarding/view/onboarding_view.h"

#include "apps/desktop/features/onboarding/bloc/onboarding_cubit.h"
#include "apps/desktop/features/onboarding/view/onboarding_steps.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/theme/theme_data.h"

#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

OnboardingPhoto::OnboardingPhoto(QPixmap image, QWidget *parent) : QWidget(parent), _image(std::move(image))
{
    setObjectName(QStringLiteral("onboarding-photo"));
}

void OnboardingPhoto::paintEvent(QPaintEvent *)
{
    if (_image.isNull() || width() <= 0 || height() <= 0) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF scaled = QSizeF(_image.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(),
                        scaled.height());
    painter.drawPixmap(target, _image, QRectF(_image.rect()));
}

OnboardingLayout::OnboardingLayout(QWidget *parent)
    : QWidget(parent), _photo(new OnboardingPhoto(QPixmap(QString::fromLatin1(kPhotoAsset)), this)),
      _pane(new QWidget(this)), _scroll(new QScrollArea(_pane))
{
    _pane->setObjectName(QStringLiteral("onboarding-content-pane"));
    _pane->setAutoFillBackground(true);
    QPalette palette = _pane->palette();
    palette.setColor(QPalette::Window, themeOf(parent).colorScheme.surface);
    _pane->setPalette(palette);
    auto *paneLayout = new QVBoxLayout(_pane);
    paneLayout->setSpacing(0);
    paneLayout->addWidget(_scroll);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    place();
}

int OnboardingLayout::contentPaneWidth(int width)
{
    if (width < kPhotoMinimumWidth) {
        return width;
    }
    return std::clamp(int(std::lround(0.4 * width)), 440, 560);
}

QMargins OnboardingLayout::contentInsets(int paneWidth, int height)
{
    const int horizontal = paneWidth >= 500 ? 48 : paneWidth >= 360 ? 24 : 16;
    const int vertical = height >= 600 ? 28 : 16;
    return {horizontal, vertical, horizontal, vertical};
}

void OnboardingLayout::setChild(QWidget *child)
{
    if (_child) {
        // Usually called from inside one of the old step's own controls.
        QWidget *old = _scroll->takeWidget();
        old->hide();
        old->deleteLater();
    }
    _child = child;
    if (child) {
        child->setAutoFillBackground(false);
        _scroll->setWidget(child);
    }
}

void OnboardingLayout::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void OnboardingLayout::place()
{
    const int paneWidth = contentPaneWidth(width());
    const bool photo = width() >= kPhotoMinimumWidth;
    _photo->setVisible(photo);
    if (photo) {
        _photo->setGeometry(0, 0, width() - paneWidth, height());
    }
    _pane->setGeometry(width() - paneWidth, 0, paneWidth, height());
    _pane->layout()->setContentsMargins(contentInsets(paneWidth, height()));
}

OnboardingView::OnboardingView(OnboardingCubit &cubit, QWidget *parent)
    : QWidget(parent), _cubit(cubit), _content(new ThemedRoot(ThemeDataContainer::desktop(), this)),
      _layout(new OnboardingLayout(_content))
{
    setObjectName(QStringLiteral("OnboardingView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_content);
    _content->setAutoFillBackground(true);
    auto *inner = new QVBoxLayout(_content);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(_layout);
    _states = cubit.stream().listen([this](const OnboardingState &state) { render(state); });
    // A new language builds the step again with its texts.
    followTexts(this, [this] {
        if (_built) {
            showStep(_cubit.state().step);
        }
    });
    render(cubit.state());
}

OnboardingView::~OnboardingView() = default;

void OnboardingView::render(const OnboardingState &state)
{
    if (!_built || state.step != _shownStep) {
        showStep(state.step);
    }
    if (state.shortcutHelpVisible && !_help) {
        _help = buildShortcutHelpDialog(_cubit, _content);
        _help->setObjectName(_help->objectName().isEmpty() ? QStringLiteral("onboarding-shortcut-help")
                                                           : _help->objectName());
        _help->setGeometry(rect());
        _help->show();
        _help->raise();
    } else if (!state.shortcutHelpVisible && _help) {
        QWidget *help = std::exchange(_help, nullptr);
        help->hide();
        help->deleteLater();
    }
}

void OnboardingView::showStep(OnboardingStep step)
{
    _built = true;
    _shownStep = step;
    QWidget *holder = _layout->scrollArea()->viewport();
    QWidget *screen = nullptr;
    switch (step) {
    case OnboardingStep::profile: screen = buildProfileView(_cubit, holder); break;
    case OnboardingStep::company: screen = buildCompanyView(_cubit, holder); break;
    case OnboardingStep::goals: screen = buildGoalsView(_cubit, holder); break;
    case OnboardingStep::microphoneTest: screen = buildMicrophoneTestView(_cubit, holder); break;
    case OnboardingStep::shortcutTest: screen = buildShortcutTestView(_cubit, holder); break;
    case OnboardingStep::doubleTapShortcutTest: screen = buildDoubleTapShortcutTestView(_cubit, holder); break;
    case OnboardingStep::practice: screen = buildPracticeDictationView(_cubit, holder); break;
    case OnboardingStep::selection: screen = buildSelectionPracticeView(_cubit, holder); break;
    }
    _layout->setChild(screen);
    if (_help) {
        _help->raise();
    }
}

void OnboardingView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (_help) {
        _help->setGeometry(rect());
    }
}

} // namespace qv

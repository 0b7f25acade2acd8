#include "apps/desktop/app.h"

#include "apps/desktop/app_context.h"
#include "apps/desktop/services/frame_services.h"
#include "packages/common/utils/value_notifier.h"
#include "packages/common/widgets/accessible_announcements.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/legal_widget.h"
#include "packages/common/widgets/progress_indicator.h"
#include "packages/common/widgets/toast_notification.h"
#include "packages/common/widgets/url_launcher.h"
#include "packages/crash_reporting/uncaught_error_hooks.h"
#include "packages/localization/generated/translations.h"
#include "runtime/async/spawn.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

namespace {

// A view that could not be built is reported as the UI framework's failure; the
// place stays empty.
void reportBuildFailure(AppContext &context, std::exception_ptr error, const QString &what)
{
    context.uncaughtErrors().reportFrameworkError(
        crash::UncaughtErrorHooks::FrameworkError{error, crash::StackTrace::current(), QStringLiteral("building ") + what});
}

} // namespace

DesktopApp::DesktopApp(AppContext &context, DesktopAppParts parts, QWidget *parent)
    : ThemedRoot(ThemeDataContainer::desktop(), parent)
{
    setObjectName(QStringLiteral("DesktopApp"));
    setWindowTitle(QString::fromLatin1(kTitle));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *overlay = new ToastOverlay(context.clock(), this);
    layout->addWidget(overlay);
    std::shared_ptr<UrlLauncher> urls = parts.urls;
    auto *appScope = new ProviderScope({provide<UrlLauncher>([urls](ProviderScope &) { return urls; })}, overlay);
    appScope->setObjectName(QStringLiteral("DesktopAppScope"));
    overlay->setContent(appScope);
    appScope->setContent(new AuthenticationGate(context, std::move(parts), appScope));

    // Without a keychain service the sign-in lasts for this session only: the user is
    // told once, whenever the store finds out.
    ValueNotifier<bool> &sessionOnly = context.frame().credentialsSessionOnly();
    const auto tell = [overlay] { overlay->showToast(textsAt(overlay).desktop().sessionOnly()); };
    if (sessionOnly.value()) {
        tell();
    } else {
        _sessionOnly = sessionOnly.changes().listen([tell, told = false](bool on) mutable {
            if (on && !told) {
                told = true;
                tell();
            }
        });
    }
}

DesktopApp::~DesktopApp()
{
    _sessionOnly.cancel();
}

LoadingView::LoadingView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("LoadingView"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new CircularProgressIndicator(36, 3, this), 0, Qt::AlignCenter);
}

LoginView::LoginView(AuthenticationCubit &cubit, QWidget *parent)
    : QWidget(parent), _cubit(cubit), _photo(new CoverImage(QPixmap(QString::fromLatin1(kPhotoAsset)), this)),
      _title(new QLabel(this)), _sessionEnded(new QLabel(this)), _login(new QPushButton(this)),
      _cancel(new QPushButton(this))
{
    setObjectName(QStringLiteral("LoginView"));
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    _photo->setObjectName(QStringLiteral("LoginPhoto"));

    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("LoginContent"));
    _title->setObjectName(QStringLiteral("LoginTitle"));
    _title->setAlignment(Qt::AlignCenter);
    _title->setWordWrap(true);
    applyTextStyle(_title, themeOf(this).typography[TextSlot::titleMedium]);
    _sessionEnded->setObjectName(QStringLiteral("LoginSessionEndedNotice"));
    markAsAlert(_sessionEnded);
    _sessionEnded->setAlignment(Qt::AlignCenter);
    _sessionEnded->setWordWrap(true);
    // Its gap to the button goes with it when it is hidden.
    _sessionEnded->setContentsMargins(0, 0, 0, 16);
    applyTextStyle(_sessionEnded, themeOf(this).typography[TextSlot::bodyMedium]);

    _login->setObjectName(QStringLiteral("LoginButton"));
    setButtonVariant(_login, ButtonVariant::filled);
    // The arrow follows the label.
    _login->setLayoutDirection(Qt::RightToLeft);
    _login->setIcon(icon(IconName::arrowOutward, Qt::white, 18));
    _login->setIconSize(QSize(18, 18));
    _login->setStyleSheet(QStringLiteral("QPushButton { padding-left: 18px; padding-right: 18px; }"));
    connect(_login, &QPushButton::clicked, this,
            [this] { spawn(_cubit.login(), std::weak_ptr<ErrorReporter>(), QStringLiteral("LoginView")); });
    _cancel->setObjectName(QStringLiteral("LoginCancelButton"));
    setButtonVariant(_cancel, ButtonVariant::text);
    connect(_cancel, &QPushButton::clicked, this, [this] { _cubit.cancelLogin(); });
    pressOnEnter(_login);
    pressOnEnter(_cancel);

    auto *content = new QVBoxLayout(panel);
    content->setContentsMargins(32, 32, 32, 32);
    content->setSpacing(0);
    content->addStretch(1);
    content->addWidget(_title);
    content->addSpacing(16);
    content->addWidget(_sessionEnded);
    content->addWidget(_login);
    content->addWidget(_cancel);
    content->addStretch(1);
    content->addWidget(new LegalWidget(panel));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(_photo, 7);
    row->addWidget(panel, 3);

    followTexts(this, [this] { retranslate(); });
    render(_cubit.state().status == AuthenticationStatus::loggingIn, _cubit.state().sessionEnded);
    // Only entering or leaving a running login, and the notice, change this view.
    _states = _cubit.stream().listen([this](const AuthenticationState &state) {
        const bool loggingIn = state.status == AuthenticationStatus::loggingIn;
        if (loggingIn != _loggingIn || state.sessionEnded != _ended) {
            render(loggingIn, state.sessionEnded);
        }
    });
}

LoginView::~LoginView()
{
    _states.cancel();
}

void LoginView::retranslate()
{
    const Translations &t = textsAt(this);
    _title->setText(t.common().authentication().title());
    _sessionEnded->setText(t.desktop().sessionEnded());
    _login->setText(t.desktop().login());
    _cancel->setText(t.app().cancel());
}

void LoginView::render(bool loggingIn, bool sessionEnded)
{
    _loggingIn = loggingIn;
    _ended = sessionEnded;
    _sessionEnded->setVisible(sessionEnded);
    QPushButton *shown = loggingIn ? _cancel : _login;
    QPushButton *hidden = loggingIn ? _login : _cancel;
    // The one button stands in for the other, the keyboard focus included.
    const bool focused = hidden->hasFocus();
    shown->setVisible(true);
    hidden->setVisible(false);
    if (focused) {
        shown->setFocus(Qt::OtherFocusReason);
    }
}

void LoginView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placePhoto();
}

void LoginView::placePhoto()
{
    _photo->setVisible(width() >= kPhotoMinimumWidth);
}

AuthenticationGate::AuthenticationGate(AppContext &context, DesktopAppParts parts, QWidget *parent)
    : QWidget(parent), _context(context), _parts(std::move(parts))
{
    setObjectName(QStringLiteral("AuthenticationGate"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const std::weak_ptr<ErrorReporter> errors = context.errorsRef();
    try {
        std::shared_ptr<AuthenticationRepository> repository = _parts.identity();
        std::shared_ptr<CrashReportUser> crashUser = _parts.crashReportUser;
        CubitObserver *observer = &context.cubitObserver();
        _scope = new ProviderScope(
            {provide<AuthenticationCubit>(
                [repository, crashUser, observer, errors](ProviderScope &) {
                    return std::make_shared<AuthenticationCubit>(*repository, *crashUser, observer, errors);
                },
                // The repository and the crash-report user outlive the holder's closing.
                [repository, crashUser, errors](std::shared_ptr<AuthenticationCubit> cubit) {
                    closeOnRelease<AuthenticationCubit>(errors)(std::move(cubit));
                },
                ProviderScope::Creation::atOnce)},
            this);
    } catch (...) {
        reportBuildFailure(context, std::current_exception(), QStringLiteral("_AuthenticationGate"));
        return;
    }
    _scope->setObjectName(QStringLiteral("AuthenticationScope"));
    layout->addWidget(_scope);
    _cubit = &ProviderScope::read<AuthenticationCubit>(_scope);
    spawn(_cubit->initialize(), errors, QStringLiteral("AuthenticationCubit"));
    show(_cubit->state().status);
    // A status may change from inside a view that the change removes (the sign-out link
    // in the settings dialog): the views follow on a later turn, with the latest status.
    _states = _cubit->stream().listen([this](const AuthenticationState &) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (_cubit && !_cubit->isClosed()) {
                    show(_cubit->state().status);
                }
            },
            Qt::QueuedConnection);
    });
}

AuthenticationGate::~AuthenticationGate()
{
    _states.cancel();
    // Everything below goes before the parts it was built from.
    delete _scope;
}

QWidget *AuthenticationGate::current() const
{
    return _scope ? _scope->content() : nullptr;
}

void AuthenticationGate::show(AuthenticationStatus status)
{
    Shown next = Shown::login;
    switch (status) {
    case AuthenticationStatus::initial:
    case AuthenticationStatus::loading:
        next = Shown::loading;
        break;
    case AuthenticationStatus::loggingIn:
    case AuthenticationStatus::unauthenticated:
    case AuthenticationStatus::error:
        next = Shown::login;
        break;
    case AuthenticationStatus::authenticated:
        next = Shown::signedIn;
        break;
    }
    if (next == _shown) {
        return;
    }
    _shown = next;
    // The old view, and with it a signed-in chain, goes before the next one is built.
    _scope->setContent(nullptr);
    QWidget *view = nullptr;
    switch (next) {
    case Shown::nothing:
        break;
    case Shown::loading:
        view = new LoadingView(_scope);
        break;
    case Shown::login:
        view = new LoginView(*_cubit, _scope);
        break;
    case Shown::signedIn:
        try {
            view = _parts.signedInChain().build(_scope);
        } catch (...) {
            reportBuildFailure(_context, std::current_exception(), QStringLiteral("the signed-in chain"));
        }
        break;
    }
    _scope->setContent(view);
    if (view) {
        // Signing in or out puts a new page in place: the keyboard starts at its first control.
        focusFirstControl(view);
    }
}

} // namespace qv

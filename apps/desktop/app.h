#pragma once

#include "apps/desktop/signed_in_chain.h"
#include "packages/common/features/authentication/bloc/authentication_cubit.h"
#include "packages/common/widgets/photo_pane_layout.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/theme/theme_data.h"

#include <QPixmap>
#include <QWidget>

#include <functional>
#include <memory>

class QPushButton;
class QLabel;

namespace qv {

class AppContext;
class UrlLauncher;

// What the root view is given besides the instance's context.
struct DesktopAppParts {
    // The process's identity repository; the first call builds it (and may fail).
    std::function<std::shared_ptr<AuthenticationRepository>()> identity;
    // Who crash reports belong to.
    std::shared_ptr<CrashReportUser> crashReportUser;
    std::shared_ptr<UrlLauncher> urls;
    // The signed-in chain, asked for afresh at every sign-in.
    std::function<SignedInChain()> signedInChain;
};

// The main instance's root view in the desktop theme: the toast overlay around the
// sign-in gate, below a scope of the app-wide objects.
class DesktopApp : public ThemedRoot {
    Q_OBJECT

public:
    static constexpr const char *kTitle = "quorvane";

    DesktopApp(AppContext &context, DesktopAppParts parts, QWidget *parent = nullptr);
    ~DesktopApp() override;

private:
    StreamSubscription _sessionOnly;
};

// A plain page with a centred progress indicator.
class LoadingView : public QWidget {
    Q_OBJECT

public:
    explicit LoadingView(QWidget *parent);
};

// The login screen: the photo on the left (from 700 pixels of width), the title, the
// login button (or, while a login runs, a cancel button) and the legal footer.
class LoginView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPhotoMinimumWidth = 700;
    static constexpr const char *kPhotoAsset = ":/assets/images/onboarding_view.png";

    LoginView(AuthenticationCubit &cubit, QWidget *parent);
    ~LoginView() override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void render(bool loggingIn, bool sessionEnded);
    void retranslate();
    void placePhoto();

    AuthenticationCubit &_cubit;
    CoverImage *_photo;
    QLabel *_title;
    // Says that the back end ended the session, when it did.
    QLabel *_sessionEnded;
    QPushButton *_login;
    QPushButton *_cancel;
    bool _loggingIn = false;
    bool _ended = false;
    StreamSubscription _states;
};

// Decides what the main window shows: a spinner while the stored session is read or a
// sign-out runs, the login view while nobody is signed in, the signed-in chain once a
// user is. Owns the sign-in state holder for the life of the main window.
class AuthenticationGate : public QWidget {
    Q_OBJECT

public:
    enum class Shown { nothing, loading, login, signedIn };

    AuthenticationGate(AppContext &context, DesktopAppParts parts, QWidget *parent);
    ~AuthenticationGate() override;

    Shown shown() const { return _shown; }
    QWidget *current() const;
    // Null when the holder could not be made.
    AuthenticationCubit *cubit() const { return _cubit; }

private:
    void show(AuthenticationStatus status);

    AppContext &_context;
    DesktopAppParts _parts;
    ProviderScope *_scope = nullptr;
    AuthenticationCubit *_cubit = nullptr;
    Shown _shown = Shown::nothing;
    StreamSubscription _states;
};

} // namespace qv

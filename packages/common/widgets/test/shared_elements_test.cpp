#include "packages/common/features/authentication/bloc/authentication_cubit.h"
#include "packages/common/widgets/async_status_view.h"
#include "packages/common/widgets/custom_signout_button.h"
#include "packages/common/widgets/custom_text_form_field.h"
#include "packages/common/widgets/esc_close_button.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/legal_widget.h"
#include "packages/common/widgets/progress_indicator.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/common/widgets/toast_notification.h"
#include "packages/common/widgets/url_launcher.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"
#include "packages/theme/theme_data.h"
#include "testkit/accessibility_events.h"
#include "testkit/testkit.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace qv;
using namespace std::chrono_literals;

namespace {

// A themed tree under an English catalogue, as the app's root builds it.
struct Screen {
    test::RecordingReporter reporter;
    LocaleSettings locales{reporter, [] { return QStringList{QStringLiteral("en-GB")}; }};
    ThemedRoot *root = new ThemedRoot(ThemeDataContainer::desktop());
    std::unique_ptr<TranslationProvider> provider;
    QVBoxLayout *layout = new QVBoxLayout(root);

    Screen()
    {
        test::runTask(locales.useDeviceLocale());
        provider = std::make_unique<TranslationProvider>(locales, root);
        provider->resize(600, 400);
    }
    template <typename W>
    W *add(W *widget)
    {
        layout->addWidget(widget);
        return widget;
    }
};

QWidget *visibleChild(QWidget *in, const char *name)
{
    auto *w = in->findChild<QWidget *>(QString::fromLatin1(name));
    return w && w->isVisibleTo(in) ? w : nullptr;
}

} // namespace

TEST(AsyncStatusView, ShowsSpinnerContentOrErrorByStatus)
{
    struct Row {
        const char *name;
        AsyncCommandStatus status;
        std::optional<QString> message;
        bool withRetry;
        const char *shown;       // what stands in the page
        const char *messageText; // the error's text, when shown
    };
    const Row rows[] = {
        {"initial", AsyncCommandStatus::initial, std::nullopt, false, "spinner", nullptr},
        {"running", AsyncCommandStatus::running, std::nullopt, true, "spinner", nullptr},
        {"completed", AsyncCommandStatus::completed, std::nullopt, true, "content", nullptr},
        {"error without message", AsyncCommandStatus::error, std::nullopt, false, "error",
         "Check your internet connection and try again later."},
        {"error with message and retry", AsyncCommandStatus::error, QStringLiteral("Vocabulary not loaded."), true, "error",
         "Vocabulary not loaded."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Screen screen;
        auto *content = new QLabel(QStringLiteral("content"));
        content->setObjectName(QStringLiteral("Content"));
        auto *view = screen.add(new AsyncStatusView(content, screen.root));
        int retries = 0;
        std::function<void()> retry;
        if (row.withRetry) {
            retry = [&] { ++retries; };
        }
        view->setStatus(row.status, row.message, retry);
        screen.provider->show();

        EXPECT_EQ(visibleChild(view, "CircularProgressIndicator") != nullptr, QLatin1StringView(row.shown) == "spinner");
        EXPECT_EQ(visibleChild(view, "Content") != nullptr, QLatin1StringView(row.shown) == "content");
        auto *message = qobject_cast<QLabel *>(visibleChild(view, "AsyncStatusMessage"));
        ASSERT_EQ(message != nullptr, row.messageText != nullptr);
        if (message) {
            EXPECT_EQ(message->text(), QString::fromUtf8(row.messageText));
            auto *button = qobject_cast<QPushButton *>(visibleChild(view, "AsyncStatusRetryButton"));
            ASSERT_EQ(button != nullptr, row.withRetry);
            if (button) {
                EXPECT_EQ(button->text(), QStringLiteral("Please try again"));
                QTest::mouseClick(button, Qt::LeftButton);
                EXPECT_EQ(retries, 1);
            }
        }
    }
}

TEST(Toast, ShowsForFourSecondsOrUntilClosedAndIgnoresEmptyTextsAndGoneViews)
{
    FakeClock clock;
    auto overlay = std::make_unique<ToastOverlay>(clock);
    overlay->resize(800, 600);
    auto *page = new QWidget;
    overlay->setContent(page);
    overlay->show();

    showToastNotification(page, QString());
    QPointer<QWidget> gone = new QWidget(page);
    delete gone.data();
    showToastNotification(gone, QStringLiteral("Never shown."));
    EXPECT_TRUE(overlay->toasts().empty());

    showToastNotification(page, QStringLiteral("Saving failed."));
    showToastNotification(page, QStringLiteral("Loading failed."));
    ASSERT_EQ(overlay->toasts().size(), 2u);
    ErrorToast *first = overlay->toasts()[0];
    ErrorToast *second = overlay->toasts()[1];
    EXPECT_EQ(first->title(), QStringLiteral("Saving failed."));
    // Top right, the newer one below the older.
    EXPECT_EQ(first->geometry().right(), overlay->width() - 16 - 1);
    EXPECT_LT(first->geometry().bottom(), second->geometry().top());

    QTest::mouseClick(second->findChild<QWidget *>(QStringLiteral("ToastCloseButton")), Qt::LeftButton);
    ASSERT_EQ(overlay->toasts().size(), 1u);
    clock.advance(3999ms);
    EXPECT_EQ(overlay->toasts().size(), 1u);
    clock.advance(1ms);
    EXPECT_TRUE(overlay->toasts().empty());
}

// A toast and a field's error message reach a screen reader as alerts, each time one
// appears, named with what they say; one that changes its words while it shows says so.
TEST(Alerts, ToastsAndFieldErrorsAreAlertsWhenTheyAppear)
{
    test::AccessibilityEventLog log;
    FakeClock clock;
    Screen screen;
    auto *overlay = new ToastOverlay(clock, screen.root);
    auto *page = new QWidget;
    overlay->setContent(page);
    screen.add(overlay);
    CustomTextFormField::Options options;
    options.labelText = QStringLiteral("Phone");
    options.validator = [](const QString &text) -> std::optional<QString> {
        if (text.isEmpty()) {
            return QStringLiteral("Enter a phone number.");
        }
        return text.size() < 4 ? std::optional<QString>(QStringLiteral("The number is too short.")) : std::nullopt;
    };
    auto *field = screen.add(new CustomTextFormField(std::move(options), screen.root));
    auto *input = qobject_cast<QLineEdit *>(field->input());
    screen.provider->show();

    using Said = std::vector<std::pair<QAccessible::Event, QString>>;
    const QString required = QStringLiteral("Enter a phone number.");
    const QString tooShort = QStringLiteral("The number is too short.");
    const struct {
        const char *what;
        std::function<void()> act;
        const char *objectName;
        Said said;
    } rows[] = {
        {"a toast", [&] { showToastNotification(page, QStringLiteral("Saving failed.")); }, "ToastNotification",
         {{QAccessible::Alert, QStringLiteral("Saving failed.")}, {QAccessible::ObjectShow, QStringLiteral("Saving failed.")}}},
        {"a field's error", [&] { field->validate(); }, "CustomTextFormFieldError",
         {{QAccessible::NameChanged, required}, {QAccessible::Alert, required}, {QAccessible::ObjectShow, required}}},
        {"the error's new words", [&] { input->setText(QStringLiteral("12")); field->validate(); },
         "CustomTextFormFieldError", {{QAccessible::NameChanged, tooShort}}},
        {"the error gone", [&] { input->setText(QStringLiteral("1234")); field->validate(); },
         "CustomTextFormFieldError", {{QAccessible::NameChanged, QString()}, {QAccessible::ObjectHide, QString()}}},
        {"the error back", [&] { input->clear(); field->validate(); }, "CustomTextFormFieldError",
         {{QAccessible::NameChanged, required}, {QAccessible::Alert, required}, {QAccessible::ObjectShow, required}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        log.take();
        row.act();
        Said said;
        for (const test::AccessibilityEvent &event : log.take()) {
            if (event.objectName == QLatin1String(row.objectName)) {
                EXPECT_EQ(event.role, QAccessible::AlertMessage);
                said.emplace_back(event.type, event.name);
            }
        }
        EXPECT_EQ(said, row.said);
    }
}

TEST(LegalWidget, OpensEachPageAndHandsAFailedOpenToTheUncaughtHandling)
{
    QList<QUrl> opened;
    std::vector<std::exception_ptr> uncaught;
    bool opens = true;
    Screen screen;
    auto *scope = screen.add(new ProviderScope(
        {provide<UrlLauncher>([&](ProviderScope &) {
            return std::make_shared<UrlLauncher>(
                QUrl(QStringLiteral("https://www.example.org/")),
                [&](const QUrl &url) {
                    opened << url;
                    return opens;
                },
                [&](std::exception_ptr error) { uncaught.push_back(error); });
        })},
        screen.root));
    auto *legal = new LegalWidget(scope);
    scope->setContent(legal);
    screen.provider->show();

    const char *links[] = {"LegalPrivacyLink", "LegalTermsLink", "LegalImprintLink", "LegalCookieLink"};
    QStringList texts;
    for (const char *name : links) {
        auto *link = legal->findChild<LinkLabel *>(QString::fromLatin1(name));
        ASSERT_NE(link, nullptr) << name;
        texts << link->text();
        QTest::mouseClick(link, Qt::LeftButton);
    }
    EXPECT_EQ(texts, (QStringList{"Privacy Policy", "Terms and Conditions", "Imprint", "Cookie Policy"}));
    EXPECT_EQ(opened, (QList<QUrl>{QUrl("https://www.example.org/data-privacy-apps"),
                                   QUrl("https://www.example.org/general-terms-and-conditions"),
                                   QUrl("https://www.example.org/impressum"), QUrl("https://www.example.org/cookie-notice")}));
    EXPECT_TRUE(uncaught.empty());

    opens = false;
    QTest::mouseClick(legal->findChild<LinkLabel *>(QStringLiteral("LegalImprintLink")), Qt::LeftButton);
    ASSERT_EQ(uncaught.size(), 1u);
    EXPECT_EQ(describeError(uncaught[0]), QStringLiteral("No app opened https://www.example.org/impressum"));
}

// The row keeps its size while it fits, shrinks as a whole a little, and wraps into
// centred lines where shrinking would make the links unreadable.
TEST(LegalWidget, TheRowShrinksAsAWholeWhenNarrowAndWrapsBeforeItGetsUnreadable)
{
    Screen screen;
    auto *scope = screen.add(new ProviderScope({}, screen.root));
    auto *legal = new LegalWidget(scope);
    scope->setContent(legal);
    screen.provider->show();
    test::pumpPending();
    std::vector<LinkLabel *> links;
    for (const char *name : {"LegalPrivacyLink", "LegalTermsLink", "LegalImprintLink", "LegalCookieLink"}) {
        links.push_back(legal->findChild<LinkLabel *>(QString::fromLatin1(name)));
    }
    const int full = links[0]->font().pixelSize();
    const int natural = links.back()->geometry().right() - links.front()->geometry().left() + 1;
    const int margins = screen.provider->width() - legal->width();
    struct Case {
        int width;
        bool smaller;
        int lines;
    };
    for (const Case c : {Case{natural + 20, false, 1}, Case{natural * 9 / 10, true, 1}, Case{180, false, 3}}) {
        SCOPED_TRACE(c.width);
        screen.provider->resize(c.width + margins, 400);
        test::pumpPending();
        const int size = links[0]->font().pixelSize();
        EXPECT_EQ(size < full, c.smaller);
        EXPECT_GE(size, 10) << "readable";
        QSet<int> lines;
        for (std::size_t i = 0; i < links.size(); ++i) {
            const QRect box(links[i]->mapTo(legal, QPoint()), links[i]->size());
            EXPECT_TRUE(legal->rect().contains(box)) << i;
            EXPECT_GE(box.width(), links[i]->sizeHint().width()) << "not cut";
            lines.insert(box.top());
            if (i > 0) {
                const QRect before(links[i - 1]->mapTo(legal, QPoint()), links[i - 1]->size());
                EXPECT_FALSE(box.intersects(before)) << i;
            }
        }
        EXPECT_EQ(lines.size(), c.lines);
    }
}

namespace {

class SignOutRepository final : public AuthenticationRepository {
public:
    QCoro::Task<bool> initialize() override { co_return true; }
    QCoro::Task<bool> login() override { co_return true; }
    void cancelLogin() override {}
    QCoro::Task<void> logout() override
    {
        dialogOpenAtLogout = dialog && dialog->isVisible();
        ++logouts;
        co_return;
    }
    QCoro::Task<QString> getCurrentUserId() override { co_return QStringLiteral("auth0|1"); }
    QCoro::Task<QMap<QString, QString>> getCurrentUserAttributes() override { co_return QMap<QString, QString>{}; }
    Stream<std::monostate> sessionInvalidated() const override { return invalidated.stream(); }
    std::optional<QString> webAuthErrorCode(std::exception_ptr) const override { return std::nullopt; }

    QPointer<QDialog> dialog;
    bool dialogOpenAtLogout = true;
    int logouts = 0;
    StreamController<std::monostate> invalidated = StreamController<std::monostate>::broadcast();
};

class NoCrashUser final : public CrashReportUser {
public:
    QCoro::Task<void> setUser(QString, std::optional<QString>) override { co_return; }
    QCoro::Task<void> clearUser() override { co_return; }
};

} // namespace

TEST(CustomSignoutButton, ClosesTheDialogThenSignsOut)
{
    SignOutRepository repository;
    NoCrashUser crashUser;
    Screen screen;
    auto *scope = screen.add(new ProviderScope({provide<AuthenticationCubit>([&](ProviderScope &) {
                                                    return std::make_shared<AuthenticationCubit>(repository, crashUser,
                                                                                                 nullptr, std::weak_ptr<ErrorReporter>());
                                                })},
                                               screen.root));
    screen.provider->show();
    auto *dialog = new QDialog(scope);
    repository.dialog = dialog;
    auto *link = new CustomSignoutButton(dialog);
    dialog->show();
    EXPECT_EQ(link->text(), QStringLiteral("Sign out"));
    EXPECT_EQ(link->palette().color(QPalette::WindowText), CustomSignoutButton::red());

    QTest::mouseClick(link, Qt::LeftButton);
    test::pumpPending();
    EXPECT_EQ(repository.logouts, 1);
    EXPECT_FALSE(repository.dialogOpenAtLogout);
    EXPECT_EQ(ProviderScope::read<AuthenticationCubit>(scope).state().status, AuthenticationStatus::unauthenticated);
}

TEST(EscCloseButton, RunsItsActionOnAClickOnTheSquare)
{
    int taps = 0;
    EscCloseButton button([&] { ++taps; }, 24, QColor(0, 0, 0, 128), QColor(128, 128, 128, 25));
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton, {}, button.buttonRect().center());
    EXPECT_EQ(taps, 1);
    // The caption is no part of the button.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(button.width() / 2, button.height() - 2));
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(button.buttonRect().size(), QSize(36, 36));
}

// What a label shows is the icon drawn for the ratio it is painted at, pixel for pixel:
// not a pixmap made for another ratio and scaled (blurred or jagged on scaled screens).
TEST(Icons, ALabelShowsTheIconDrawnForTheRatioItIsPaintedAt)
{
    struct Case {
        IconName name;
        int size;
    };
    const Case cases[] = {{IconName::close, 20}, {IconName::error, 32}, {IconName::microphone, 22}, {IconName::check, 14}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        QLabel label;
        label.setFixedSize(c.size, c.size);
        const QColor colour(0x30, 0x30, 0x30);
        showIcon(label, c.name, colour, c.size);
        const qreal ratio = label.devicePixelRatioF();
        const QImage shown = label.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);

        QImage expected(shown.size(), QImage::Format_ARGB32_Premultiplied);
        expected.setDevicePixelRatio(ratio);
        expected.fill(label.palette().color(QPalette::Window));
        {
            QPainter painter(&expected);
            painter.drawPixmap(0, 0, iconPixmap(c.name, colour, c.size, ratio));
        }
        EXPECT_TRUE(shown == expected) << "the icon is not drawn for ratio " << ratio;

        // Shown again (another colour): still one keeper, the new icon.
        showIcon(label, c.name, Qt::red, c.size);
        EXPECT_EQ(label.findChildren<QObject *>().size(), 1);
        EXPECT_NE(label.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), shown);
    }
}

TEST(CustomTextFormField, ValidatesLimitsAndGivesUpFocusOnAClickElsewhere)
{
    Screen screen;
    QStringList changes;
    CustomTextFormField::Options options;
    options.labelText = QStringLiteral("Organisation");
    options.onChanged = [&](const QString &text) { changes << text; };
    options.validator = [](const QString &text) -> std::optional<QString> {
        return text.isEmpty() ? std::optional<QString>(QStringLiteral("Required")) : std::nullopt;
    };
    options.maxLength = 5;
    auto *field = screen.add(new CustomTextFormField(std::move(options), screen.root));
    // Not focusable itself: only the field can take the focus away.
    auto *elsewhere = screen.add(new QLabel(QStringLiteral("Elsewhere"), screen.root));
    screen.provider->show();
    QApplication::setActiveWindow(screen.provider.get());

    EXPECT_FALSE(field->validate());
    EXPECT_TRUE(field->findChild<QLabel *>(QStringLiteral("CustomTextFormFieldError"))->isVisibleTo(field));
    auto *input = qobject_cast<QLineEdit *>(field->input());
    input->setFocus();
    QTest::keyClicks(input, QStringLiteral("Clinic A"));
    EXPECT_EQ(field->text(), QStringLiteral("Clini"));
    EXPECT_EQ(changes.last(), QStringLiteral("Clini"));
    EXPECT_TRUE(field->validate());
    EXPECT_FALSE(field->findChild<QLabel *>(QStringLiteral("CustomTextFormFieldError"))->isVisibleTo(field));

    ASSERT_TRUE(input->hasFocus());
    QTest::mouseClick(elsewhere, Qt::LeftButton);
    EXPECT_FALSE(input->hasFocus());
}

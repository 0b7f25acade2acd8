#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_app.h"
#include "apps/desktop/features/dictation_indicator_window/movable_indicator.h"
#include "apps/desktop/features/dictation_indicator_window/test/indicator_fixture.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/generated/translations.h"
#include "packages/localization/translation_provider.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLayout>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include "testkit/accessibility_events.h"
#include "testkit/accessibility.h"
#include "testkit/pixels.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::runTask;

DictationSnapshot snapshotOf(DictationStatus status, bool locked = false)
{
    DictationSnapshot snapshot;
    snapshot.status = status;
    snapshot.locked = locked;
    return snapshot;
}

// The indicator instance as the app starts it, in a 1000 × 800 window, English texts
// (or the system's language given), a fake clock for its animations, and the main
// instance answering.
struct IndicatorScreen {
    QString systemLanguage;
    test::RecordingReporter localeErrors;
    FakeClock clock;
    LocaleSettings locales{localeErrors, [this] { return QStringList{systemLanguage}; }};
    test::TwoInstances instances;
    DictationIndicatorApp *app = nullptr;
    QWidget *window = nullptr;
    std::vector<DictationIndicatorAction> actions;
    QStringList savedLocations;
    StreamSubscription actionSubscription;
    StreamSubscription locationSubscription;

    explicit IndicatorScreen(QString language = QStringLiteral("en-US")) : systemLanguage(std::move(language))
    {
        runTask(locales.useDeviceLocale());
        instances.startIndicator();
        instances.mainRepository.listenForActions();
        actionSubscription =
            instances.mainRepository.actions().listen([this](DictationIndicatorAction a) { actions.push_back(a); });
        locationSubscription =
            instances.mainRepository.locationChanges().listen([this](const QString &name) { savedLocations << name; });
        auto *provider = new TranslationProvider(locales, nullptr);
        DictationIndicatorParts parts{.clock = &clock, .localeSettings = &locales, .observer = nullptr,
                                      .errors = instances.indicatorErrors};
        app = new DictationIndicatorApp(*instances.indicator, parts, provider);
        provider->layout()->addWidget(app);
        instances.indicator->setRootView(provider);
        window = instances.indicator->hostWindow();
        window->resize(1000, 800);
        window->show();
        EXPECT_TRUE(test::pumpUntil([&] { return instances.host->count("showInactive") == 1; }));
        settle();
    }

    MovableIndicator &movable() const { return *app->movable(); }
    DictationIndicator &view() const { return *movable().indicator(); }
    DictationPillView &pill() const { return *view().pill(); }
    DictationIndicatorCubit &cubit() const { return app->cubit(); }

    // Lets the channels deliver and the animations finish.
    void settle()
    {
        test::pumpPending();
        clock.advance(400ms);
        test::pumpPending();
    }
    void publish(const DictationSnapshot &snapshot)
    {
        send(snapshot);
        settle();
    }
    // Delivers the snapshot and leaves the animations where they start.
    void send(const DictationSnapshot &snapshot)
    {
        runTask(instances.mainRepository.publish(snapshot));
        test::pumpPending();
    }
    void hover(bool inside)
    {
        runTask(instances.host->hover(inside));
        settle();
    }
    QRectF boxInWindow() const
    {
        const QWidget *box = view().box();
        return {QPointF(box->mapTo(window, QPoint(0, 0))), QSizeF(box->size())};
    }
    QCborArray lastArea() const
    {
        const auto areas = instances.host->clickableAreas();
        return areas.empty() ? QCborArray() : areas.back();
    }

    // A mouse event at `at` (window coordinates) to `target`, as Qt hands it to the
    // widget that holds the mouse.
    void mouse(QWidget *target, QEvent::Type type, QPointF at, Qt::MouseButtons buttons)
    {
        const QPointF global = movable().mapToGlobal(at);
        const QPointF local = target->mapFromGlobal(global);
        QMouseEvent event(type, local, local, global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    void click(QWidget *target)
    {
        const QPointF centre = QPointF(target->mapTo(&movable(), QPoint(0, 0))) + QPointF(target->width(), target->height()) / 2;
        mouse(target, QEvent::MouseButtonPress, centre, Qt::LeftButton);
        mouse(target, QEvent::MouseButtonRelease, centre, Qt::NoButton);
        settle();
    }

    // The window drawn over a grey desk, as the pixels the tests compare.
    QImage picture(qreal scale = 1.0) const
    {
        QImage desk((QSizeF(window->size()) * scale).toSize(), QImage::Format_ARGB32);
        desk.setDevicePixelRatio(scale);
        desk.fill(kDesk);
        QPainter painter(&desk);
        window->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
        painter.end();
        return desk;
    }
    // A widget of the indicator in window coordinates.
    QRect rectOf(const QWidget *widget) const { return {widget->mapTo(window, QPoint(0, 0)), widget->size()}; }

    // The indicator's column, twice its size, kept for a person to look at when
    // QV_SCREENSHOT_DIR names a folder.
    void screenshot(const char *name, QRect crop = {})
    {
        const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
        if (folder.isEmpty()) {
            return;
        }
        QDir().mkpath(folder);
        const QImage desk = picture(2);
        if (crop.isNull()) {
            crop = view().columnRect().toAlignedRect().adjusted(-60, -40, 60, 20).intersected(window->rect());
        }
        const QRect pixels(crop.topLeft() * 2, crop.size() * 2);
        desk.copy(pixels).save(folder + QStringLiteral("/indicator_%1.png").arg(QLatin1StringView(name)));
    }

    static constexpr QColor kDesk{0x9A, 0xA4, 0xB0};
};

TEST(PillView, SizeFollowsTheState)
{
    struct Case {
        const char *name;
        DictationStatus status;
        bool hovered;
        bool locked;
        QSize size;
        bool interactive;
    };
    const Case cases[] = {
        {"idle", DictationStatus::initial, false, false, {83, 24}, true},
        {"idle hovered", DictationStatus::initial, true, false, {83, 36}, true},
        {"starting", DictationStatus::starting, false, false, {83, 36}, false},
        {"recording held", DictationStatus::recording, false, false, {83, 36}, false},
        {"recording locked", DictationStatus::recording, true, true, {127, 36}, true},
        {"back to idle", DictationStatus::initial, false, false, {83, 24}, true},
    };
    IndicatorScreen screen;
    for (const Case &c : cases) {
        screen.hover(c.hovered);
        screen.publish(snapshotOf(c.status, c.locked));
        EXPECT_EQ(screen.pill().size(), c.size) << c.name;
        EXPECT_EQ(screen.view().box()->size(), c.size) << c.name;
        EXPECT_EQ(screen.view().interactive(), c.interactive) << c.name;
        const PillLook look = screen.pill().look();
        EXPECT_EQ(look.padding, c.locked ? 8 : 12) << c.name;
        EXPECT_EQ(look.outlineWidth, c.status == DictationStatus::recording ? 2 : 1) << c.name;
    }
}

TEST(PillView, AmplitudeBarsTakeTheNewestLevelsOnTheRight)
{
    using Bars = AmplitudeBarsPainter;
    EXPECT_EQ(Bars::levelsOf({}), (std::array<double, 9>{}));
    const auto three = Bars::levelsOf({1.0, 0.0, 0.02});
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(three[i], 0.0);
    }
    EXPECT_EQ(three[6], 1.0);
    EXPECT_EQ(three[7], 0.0);
    EXPECT_DOUBLE_EQ(three[8], 0.48);
    EXPECT_DOUBLE_EQ(Bars::barHeight(three[8]), 12.16);
    EXPECT_EQ(Bars::barHeight(0), 4);
    EXPECT_EQ(Bars::barHeight(Bars::levelsOf({1.0 / 24})[8]), 21);
    // More than nine: the first nine.
    const auto many = Bars::levelsOf({1, 1, 1, 1, 1, 1, 1, 1, 1, 0});
    EXPECT_EQ(many[8], 1.0);

    IndicatorScreen screen;
    DictationSnapshot recording = snapshotOf(DictationStatus::recording);
    recording.amplitudes = {0.02};
    screen.publish(recording);
    EXPECT_NEAR(screen.pill().bars().currentHeight(8), 12.16, 1e-9);
    EXPECT_EQ(screen.pill().bars().currentHeight(0), 4);
}

TEST(PillView, EachAmplitudeBarEasesFromWhereItIsWhenItsOwnTargetChanges)
{
    using namespace std::chrono_literals;
    using Bars = AmplitudeBarsPainter;
    FakeClock clock;
    int frames = 0;
    Bars bars(clock, [&] { ++frames; });
    const auto eased = [](double from, double to, std::chrono::milliseconds passed) {
        return Bars::barHeight(lerp(from, to, easeInOutCubic(std::min(1.0, passed.count() / 240.0))));
    };
    // A whole number of the bars' frames, so that each check falls on a frame.
    const std::chrono::milliseconds step = 132ms;
    bars.setAmplitudes({0.5, 0.02}); // bar 7 full, bar 8 at 0.48
    clock.advance(step);
    EXPECT_DOUBLE_EQ(bars.currentHeight(7), eased(0, 1, step));
    const double bar8 = lerp(0, 0.48, easeInOutCubic(step.count() / 240.0));
    // Bar 7 keeps its target and its easing; bar 8 starts over towards its new one.
    bars.setAmplitudes({0.5, 0.04});
    clock.advance(step);
    EXPECT_DOUBLE_EQ(bars.currentHeight(7), Bars::barHeight(1));
    EXPECT_DOUBLE_EQ(bars.currentHeight(8), eased(bar8, 0.96, step));
    EXPECT_EQ(bars.currentHeight(0), Bars::barHeight(0));
    clock.advance(step);
    EXPECT_DOUBLE_EQ(bars.currentHeight(8), Bars::barHeight(0.96));
    // At rest nothing ticks.
    const int settled = frames;
    clock.advance(1s);
    EXPECT_EQ(frames, settled);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

// Collects the regions a widget is asked to paint.
class PaintedRegions final : public QObject {
public:
    explicit PaintedRegions(QWidget &widget) { widget.installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            painted |= static_cast<QPaintEvent *>(event)->region();
        }
        return false;
    }
    QRegion painted;
};

TEST(PillView, NewLevelsRepaintOnlyTheBarsWithThePixelsOfAWholePaint)
{
    for (const bool locked : {false, true}) {
        IndicatorScreen screen;
        DictationSnapshot recording = snapshotOf(DictationStatus::recording, locked);
        recording.amplitudes = {0.01, 0.03, 0.002};
        screen.publish(recording);
        screen.settle();
        DictationPillView &pill = screen.pill();
        const auto picture = [&](const QRegion &region) {
            QImage image(pill.size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            pill.render(&image, region.boundingRect().topLeft(), region);
            return image;
        };
        QImage shown = picture(QRegion(pill.rect()));

        PaintedRegions frames(pill);
        recording.amplitudes = {0.04, 0.0, 0.02, 0.01, 0.03};
        screen.publish(recording);
        screen.settle();
        ASSERT_FALSE(frames.painted.isEmpty()) << locked;
        EXPECT_FALSE(frames.painted.contains(QPoint(0, pill.height() / 2))) << "the outline was repainted, locked " << locked;

        // What those repaints leave on the old picture is what a whole paint shows now.
        QPainter onto(&shown);
        onto.setCompositionMode(QPainter::CompositionMode_Source);
        const QRect changed = frames.painted.boundingRect();
        onto.drawImage(changed, picture(frames.painted), changed);
        onto.end();
        const QImage whole = picture(QRegion(pill.rect()));
        EXPECT_EQ(shown, whole) << locked;
    }
}

TEST(ClickableArea, TheHostGetsThePillsRectangleOnceAndNothingWhenItMustNotTakeClicks)
{
    IndicatorScreen screen;
    // Idle at the bottom: the pill's own box, centred 12 px above the bottom edge.
    const QRectF idle = screen.boxInWindow();
    EXPECT_NEAR(idle.center().x(), 500, 1);
    EXPECT_EQ(idle.bottom(), 800 - 12);
    EXPECT_EQ(screen.lastArea(), test::areaOf(idle.x(), idle.y(), 83, 24));

    // Painting again with the same box reports nothing new.
    const size_t reports = screen.instances.host->clickableAreas().size();
    screen.window->repaint();
    (void)screen.window->grab();
    screen.settle();
    EXPECT_EQ(screen.instances.host->clickableAreas().size(), reports);

    const QCborArray zero = test::areaOf(0, 0, 0, 0);
    screen.publish(snapshotOf(DictationStatus::starting));
    EXPECT_EQ(screen.lastArea(), zero);
    screen.publish(snapshotOf(DictationStatus::recording));
    EXPECT_EQ(screen.lastArea(), zero);
    screen.publish(snapshotOf(DictationStatus::recording, true));
    const QRectF locked = screen.boxInWindow();
    EXPECT_EQ(screen.lastArea(), test::areaOf(locked.x(), locked.y(), 127, 36));

    // Unavailable: nothing drawn, even with a notice, and every click passes through.
    DictationSnapshot gone = DictationSnapshot::unavailableSnapshot();
    gone.notification = DictationNotification{DictationNotificationSeverity::error};
    screen.publish(gone);
    EXPECT_EQ(screen.lastArea(), zero);
    EXPECT_FALSE(screen.pill().isVisible());
    EXPECT_FALSE(screen.view().notice()->isVisible());
}

TEST(MovingThePill, APressOfEighteenPixelsOrLessIsAClick)
{
    IndicatorScreen screen;
    screen.hover(true);
    QWidget *pill = &screen.pill();
    const QPointF centre = screen.boxInWindow().center();
    screen.mouse(pill, QEvent::MouseButtonPress, centre, Qt::LeftButton);
    screen.mouse(pill, QEvent::MouseMove, centre + QPointF(0, -18), Qt::LeftButton);
    EXPECT_FALSE(screen.cubit().state().locationIsBeingChanged);
    screen.mouse(pill, QEvent::MouseButtonRelease, centre + QPointF(0, -18), Qt::NoButton);
    screen.settle();
    EXPECT_EQ(screen.actions, std::vector<DictationIndicatorAction>{DictationIndicatorAction::start});
    EXPECT_TRUE(screen.savedLocations.isEmpty());
}

TEST(MovingThePill, ADropDocksAtTheNearestEdgeAndIsSaved)
{
    IndicatorScreen screen;
    screen.hover(true);
    QWidget *pill = &screen.pill();
    const QPointF start = screen.boxInWindow().center();
    screen.mouse(pill, QEvent::MouseButtonPress, start, Qt::LeftButton);
    screen.mouse(pill, QEvent::MouseMove, start + QPointF(0, -19), Qt::LeftButton);
    screen.settle();
    EXPECT_TRUE(screen.cubit().state().locationIsBeingChanged);
    EXPECT_EQ(screen.lastArea(), test::areaOf(0, 0, 100000, 100000));
    // Accepted but not moved yet: still docked, no overlay.
    EXPECT_FALSE(screen.movable().overlay()->isVisible());

    struct Step {
        QPointF at;
        DictationIndicatorLocation highlighted;
    };
    const Step steps[] = {
        {{900, 750}, DictationIndicatorLocation::bottom}, // distances 900, 100, 50
        {{500, 10}, DictationIndicatorLocation::left},    // 500, 500, 790: the tie goes to left
        {{950, 400}, DictationIndicatorLocation::right},
        {{100, 700}, DictationIndicatorLocation::left},   // 100, 900, 100: left again
    };
    for (const Step &step : steps) {
        screen.mouse(pill, QEvent::MouseMove, step.at, Qt::LeftButton);
        screen.settle();
        EXPECT_TRUE(screen.movable().overlay()->isVisible());
        EXPECT_EQ(screen.movable().overlay()->location(), step.highlighted);
        // The point where the pill was grabbed stays under the pointer.
        EXPECT_NEAR(screen.boxInWindow().center().x(), step.at.x(), 1);
        // The location itself changes only on the drop.
        EXPECT_EQ(screen.cubit().state().location, DictationIndicatorLocation::bottom);
    }
    screen.mouse(pill, QEvent::MouseButtonRelease, {100, 700}, Qt::NoButton);
    screen.settle();
    EXPECT_EQ(screen.savedLocations, QStringList{"left"});
    EXPECT_EQ(screen.cubit().state().location, DictationIndicatorLocation::left);
    EXPECT_FALSE(screen.movable().overlay()->isVisible());
    // A drag is no click.
    EXPECT_TRUE(screen.actions.empty());
    // Docked at the left edge, and the host has the pill's own box again.
    const QRectF docked = screen.boxInWindow();
    EXPECT_EQ(docked.left(), 12);
    EXPECT_NEAR(docked.center().y(), 400, 1);
    EXPECT_EQ(screen.lastArea(), test::areaOf(docked.x(), docked.y(), docked.width(), docked.height()));
    EXPECT_TRUE(screen.instances.indicatorErrors->reports.isEmpty())
        << screen.instances.indicatorErrors->reports.join('\n').toStdString();
}

TEST(PillButtons, StartFinishCancelDismissAndCopyDriveTheMainInstance)
{
    IndicatorScreen screen;
    // Idle and not hovered: a tap does not start anything.
    screen.click(&screen.pill());
    EXPECT_TRUE(screen.actions.empty());
    screen.hover(true);
    screen.click(&screen.pill());

    screen.publish(snapshotOf(DictationStatus::recording, true));
    auto *cancel = screen.view().findChild<QWidget *>(QStringLiteral("dictation-cancel"));
    auto *finish = screen.view().findChild<QWidget *>(QStringLiteral("dictation-finish"));
    ASSERT_TRUE(cancel && finish);
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_LT(cancel->mapTo(screen.window, QPoint()).x(), finish->mapTo(screen.window, QPoint()).x());
    screen.click(cancel);
    screen.click(finish);
    // A held (unlocked) recording shows no buttons.
    screen.publish(snapshotOf(DictationStatus::recording));
    EXPECT_FALSE(cancel->isVisible());

    DictationSnapshot notice;
    notice.notification = DictationNotification{DictationNotificationSeverity::info,
                                                QStringLiteral("Select a text field to dictate into"),
                                                QStringLiteral("The words that found no field.")};
    screen.publish(notice);
    ASSERT_TRUE(screen.view().notice()->isVisible());
    EXPECT_EQ(screen.lastArea(), test::areaOf(screen.boxInWindow().x(), screen.boxInWindow().y(), 420,
                                              screen.boxInWindow().height()));
    screen.click(screen.view().findChild<QWidget *>(QStringLiteral("dictation-dismiss")));
    EXPECT_EQ(screen.actions, (std::vector<DictationIndicatorAction>{DictationIndicatorAction::start,
                                                                     DictationIndicatorAction::cancel,
                                                                     DictationIndicatorAction::finish,
                                                                     DictationIndicatorAction::dismiss}));

    auto *copy = screen.view().findChild<CopyButton *>(QStringLiteral("dictation-copy"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->label(), "Copy");
    screen.click(copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "The words that found no field.");
    EXPECT_EQ(copy->label(), "Copied");
    screen.clock.advance(1000ms);
    screen.click(copy); // restarts the 1500 ms
    screen.clock.advance(1000ms);
    EXPECT_EQ(copy->label(), "Copied");
    screen.clock.advance(600ms);
    EXPECT_EQ(copy->label(), "Copy");
}

// The pill's buttons as a screen reader meets them, in every language: named by what they
// do, and pressed through their action (the pill takes no keyboard focus) as by a click.
TEST(PillButtons, AScreenReaderNamesAndPressesThemInEveryLanguage)
{
    DictationSnapshot notice;
    notice.notification = DictationNotification{DictationNotificationSeverity::info,
                                                QStringLiteral("Select a text field to dictate into"),
                                                QStringLiteral("The words that found no field.")};
    DictationSnapshot failed;
    failed.notification = DictationNotification{DictationNotificationSeverity::error};
    failed.failedCount = 1;
    DictationSnapshot silent = snapshotOf(DictationStatus::recording);
    silent.microphoneSilent = true;
    struct Case {
        const char *name;
        DictationSnapshot snapshot;
        // The buttons shown, with the catalogue's name of each.
        std::vector<std::pair<const char *, std::function<QString(const Translations &)>>> buttons;
    };
    const auto cancel = [](const Translations &t) { return t.desktop().controls().cancelDictation(); };
    const auto finish = [](const Translations &t) { return t.desktop().controls().finishDictation(); };
    const auto dismiss = [](const Translations &t) { return t.desktop().controls().dismissNotice(); };
    const auto copy = [](const Translations &t) { return t.desktop().dictation().copyButton(); };
    const Case cases[] = {
        {"ready", DictationSnapshot{}, {}},
        {"recording hands-free", snapshotOf(DictationStatus::recording, true),
         {{"dictation-cancel", cancel}, {"dictation-finish", finish}}},
        {"recording, the microphone silent", silent, {}},
        {"a notice with its words", notice, {{"dictation-dismiss", dismiss}, {"dictation-copy", copy}}},
        {"dictation failed", failed, {{"dictation-dismiss", dismiss}}},
    };
    for (const AppLocale language : AppLocale::values) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(language.languageCode().toStdString());
            IndicatorScreen screen;
            runTask(screen.locales.setLocale(language));
            screen.publish(c.snapshot);
            EXPECT_EQ(test::accessibilityFaults(screen.window), test::Names());
            const Translations &t = screen.locales.t();
            for (const auto &[name, named] : c.buttons) {
                auto *button = screen.view().findChild<QWidget *>(QString::fromLatin1(name));
                ASSERT_TRUE(button && button->isVisible()) << name;
                EXPECT_EQ(test::readingOf(button), named(t) + QStringLiteral(", push button")) << name;
            }
        }
    }

    // Each press does what its click does.
    IndicatorScreen screen;
    screen.publish(snapshotOf(DictationStatus::recording, true));
    const auto press = [&](const char *name) {
        QAccessibleInterface *button =
            QAccessible::queryAccessibleInterface(screen.view().findChild<QWidget *>(QString::fromLatin1(name)));
        ASSERT_TRUE(button && button->actionInterface()) << name;
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        screen.settle();
    };
    press("dictation-cancel");
    press("dictation-finish");
    screen.publish(notice);
    press("dictation-copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "The words that found no field.");
    EXPECT_EQ(test::readingOf(screen.view().findChild<QWidget *>(QStringLiteral("dictation-copy"))), "Copied, push button");
    press("dictation-dismiss");
    EXPECT_EQ(screen.actions, (std::vector<DictationIndicatorAction>{DictationIndicatorAction::cancel,
                                                                     DictationIndicatorAction::finish,
                                                                     DictationIndicatorAction::dismiss}));
}

TEST(PillView, NoticesWarningsAndDots)
{
    IndicatorScreen screen;
    // A failure notice: red "Dictation failed", no text box, no copy button.
    DictationSnapshot failed;
    failed.notification = DictationNotification{DictationNotificationSeverity::error};
    failed.failedCount = 1;
    screen.publish(failed);
    NoticeCard *card = screen.view().notice();
    EXPECT_EQ(card->message(), "Dictation failed");
    EXPECT_EQ(card->findChild<QWidget *>(QStringLiteral("DictationNoticeMessage"))->accessibleName(), "Dictation failed")
        << "a screen reader says it";
    EXPECT_EQ(card->messageColor(), QColor(0xF8, 0x71, 0x71));
    EXPECT_FALSE(card->findChild<QWidget *>(QStringLiteral("dictation-copy"))->isVisible());
    EXPECT_FALSE(card->findChild<QWidget *>(QStringLiteral("DictationNoticeTextBox"))->isVisible());
    EXPECT_EQ(screen.boxInWindow().width(), 420);
    // A notice never covers a recording.
    DictationSnapshot recording = failed;
    recording.status = DictationStatus::recording;
    screen.publish(recording);
    EXPECT_FALSE(card->isVisible());
    EXPECT_TRUE(screen.pill().isVisible());

    // Silence: warned about only while starting or recording, above the pill.
    DictationSnapshot silent;
    silent.microphoneSilent = true;
    screen.publish(silent);
    EXPECT_FALSE(screen.view().silenceWarning()->isVisible());
    silent.status = DictationStatus::recording;
    screen.publish(silent);
    QWidget *warning = screen.view().silenceWarning();
    ASSERT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->geometry().bottom() + 1 + DictationIndicator::kWarningGap, screen.view().box()->geometry().top());

    // Dots: right of the pill at the bottom, left of it at the right edge.
    DictationSnapshot busy;
    busy.finalizingCount = 2;
    busy.failedCount = 1;
    screen.publish(busy);
    DotsPile *dots = screen.view().dots();
    ASSERT_TRUE(dots->isVisible());
    EXPECT_EQ(dots->count(), 3);
    EXPECT_EQ(dots->size(), QSize(22, 20));
    EXPECT_EQ(dots->geometry().left(), screen.view().box()->geometry().right() + 1 + 6);
    screen.cubit().startMoving();
    screen.cubit().stopMoving(DictationIndicatorLocation::right);
    screen.settle();
    EXPECT_EQ(dots->geometry().right() + 1 + 6, screen.view().box()->geometry().left());
}

// What a screen reader hears of the pill: the indicator is a status whose name says what
// the user must know, and every change of that (and only that) raises a name change on
// the path to the accessibility bus. New levels while recording raise nothing.
TEST(PillAccessibility, EachStateAUserMustKnowChangesTheStatusOnce)
{
    test::AccessibilityEventLog log;
    IndicatorScreen screen;
    QAccessibleInterface *status = QAccessible::queryAccessibleInterface(&screen.view());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->role(), QAccessible::StatusBar);
    EXPECT_EQ(status->text(QAccessible::Name), QStringLiteral("Ready to dictate"));

    const auto with = [](DictationStatus status, DictationSnapshot::Changes changes) {
        return snapshotOf(status).copyWith(changes);
    };
    const DictationNotification failure{DictationNotificationSeverity::error};
    const DictationNotification undelivered{DictationNotificationSeverity::info,
                                            QStringLiteral("Select a text field to dictate into"),
                                            QStringLiteral("the dictated words")};
    const QList<double> levels{0.2, 0.5, 0.9};
    const struct {
        const char *what;
        DictationSnapshot snapshot;
        // Empty where nothing is to be said again.
        QString spoken;
    } rows[] = {
        {"the push-to-talk key held", snapshotOf(DictationStatus::starting), QStringLiteral("Recording")},
        {"the microphone open: still recording", snapshotOf(DictationStatus::recording), {}},
        {"new levels", with(DictationStatus::recording, {.amplitudes = levels}), {}},
        {"silence while recording", with(DictationStatus::recording, {.microphoneSilent = true}),
         QStringLiteral("No sound from the microphone. Is it muted?")},
        {"locked hands-free", snapshotOf(DictationStatus::recording, true), QStringLiteral("Recording hands-free")},
        {"levels while locked", with(DictationStatus::recording, {.amplitudes = levels, .locked = true}), {}},
        {"released, the text on its way", with(DictationStatus::initial, {.finalizingCount = 1}),
         QStringLiteral("Processing your dictation")},
        {"the failure notice", with(DictationStatus::initial, {.failedCount = 1, .notification = failure}),
         QStringLiteral("Dictation failed")},
        {"the notice dismissed, the failure still marked", with(DictationStatus::initial, {.failedCount = 1}), {}},
        {"the undelivered text's notice", with(DictationStatus::initial, {.notification = undelivered}),
         QStringLiteral("Select a text field to dictate into")},
        {"a recording with a notice set", with(DictationStatus::recording, {.notification = undelivered}),
         QStringLiteral("Recording")},
        {"done", snapshotOf(DictationStatus::initial), QStringLiteral("Ready to dictate")},
        {"signed out: the pill gone", snapshotOf(DictationStatus::unavailable), QStringLiteral("")},
    };
    log.take();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        screen.publish(row.snapshot);
        std::vector<test::AccessibilityEvent> changes;
        for (const test::AccessibilityEvent &event : log.take()) {
            if (event.object == &screen.view() && event.type == QAccessible::NameChanged) {
                changes.push_back(event);
            }
        }
        if (row.spoken.isNull()) {
            EXPECT_TRUE(changes.empty()) << changes.front().name.toStdString();
            continue;
        }
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].role, QAccessible::StatusBar);
        EXPECT_EQ(changes[0].name, row.spoken);
    }
}

// The notices the pill shows and its silence warning are alerts, heard each time they
// appear with what they say.
TEST(PillAccessibility, NoticesAndTheSilenceWarningAreAlertsWhenTheyAppear)
{
    test::AccessibilityEventLog log;
    IndicatorScreen screen;
    const DictationNotification undelivered{DictationNotificationSeverity::info,
                                            QStringLiteral("Select a text field to dictate into"),
                                            QStringLiteral("the dictated words")};
    DictationSnapshot silent = snapshotOf(DictationStatus::recording);
    silent.microphoneSilent = true;
    const struct {
        const char *what;
        DictationSnapshot snapshot;
        QStringList alerts;
    } rows[] = {
        {"the failure notice",
         DictationSnapshot{}.copyWith({.failedCount = 1, .notification = DictationNotification{DictationNotificationSeverity::error}}),
         {QStringLiteral("DictationNotice: Dictation failed")}},
        {"the notice gone", snapshotOf(DictationStatus::initial), {}},
        {"the undelivered text's notice", DictationSnapshot{}.copyWith({.notification = undelivered}),
         {QStringLiteral("DictationNotice: Select a text field to dictate into")}},
        {"recording", snapshotOf(DictationStatus::recording), {}},
        {"silence", silent, {QStringLiteral("DictationSilenceWarning: No sound from the microphone. Is it muted?")}},
        {"still silent, new levels", silent.copyWith({.amplitudes = QList<double>{0.001}}), {}},
    };
    log.take();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        screen.publish(row.snapshot);
        QStringList alerts;
        for (const test::AccessibilityEvent &event : log.take()) {
            if (event.type == QAccessible::Alert) {
                alerts << event.objectName + QStringLiteral(": ")
                              + (event.role == QAccessible::AlertMessage ? event.name : QStringLiteral("(not an alert)"));
            }
        }
        EXPECT_EQ(alerts, row.alerts);
    }
}

// The status speaks the user's language: the catalogue's texts for the system's.
TEST(PillAccessibility, TheStatusSpeaksTheSystemsLanguage)
{
    const struct {
        const char *language;
        QString recording;
        QString handsFree;
        QString failed;
    } rows[] = {
        {"de-CH", QStringLiteral("Aufnahme läuft"), QStringLiteral("Freihändige Aufnahme läuft"),
         QStringLiteral("Diktat fehlgeschlagen")},
        {"fr-CH", QStringLiteral("Enregistrement en cours"), QStringLiteral("Enregistrement mains libres en cours"),
         QStringLiteral("Échec de la dictée")},
        {"it-CH", QStringLiteral("Registrazione in corso"), QStringLiteral("Registrazione a mani libere in corso"),
         QStringLiteral("Dettatura non riuscita")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.language);
        IndicatorScreen screen(QString::fromLatin1(row.language));
        const auto spoken = [&] { return QAccessible::queryAccessibleInterface(&screen.view())->text(QAccessible::Name); };
        screen.publish(snapshotOf(DictationStatus::recording));
        EXPECT_EQ(spoken(), row.recording);
        screen.publish(snapshotOf(DictationStatus::recording, true));
        EXPECT_EQ(spoken(), row.handsFree);
        DictationSnapshot failed;
        failed.notification = DictationNotification{DictationNotificationSeverity::error};
        screen.publish(failed);
        EXPECT_EQ(spoken(), row.failed);
    }
}

// The undelivered text's box: as tall as a short text, with no scroll bar beside it; a
// text taller than 72 px scrolls, its thumb in view on the right.
TEST(PillView, OnlyATextTallerThanItsBoxShowsAScrollBar)
{
    const QColor thumb(0x6E, 0x6E, 0x6E);
    const struct {
        const char *name;
        QString text;
        bool scrolls;
    } cases[] = {
        {"one line", QStringLiteral("Patient is well."), false},
        {"many lines", QStringLiteral("Patient reports intermittent chest pain for three days. ").repeated(8), true},
    };
    IndicatorScreen screen;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DictationSnapshot notice;
        notice.notification = DictationNotification{DictationNotificationSeverity::info,
                                                    QStringLiteral("Select a text field to dictate into"), c.text};
        screen.publish(notice);
        auto *box = screen.view().notice()->findChild<QAbstractScrollArea *>(QStringLiteral("DictationNoticeTextBox"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->verticalScrollBar()->isVisible(), c.scrolls);
        const QRect area = screen.rectOf(box);
        EXPECT_EQ(area.height() == 72, c.scrolls);
        // The 10 px on the right of the text hold the thumb, and nothing else.
        const QImage image = screen.picture();
        const QRect strip(area.right() - 9, area.top(), 10, area.height());
        EXPECT_EQ(test::shareOf(image, strip, thumb, 6) > 0.05, c.scrolls);
        screen.screenshot(c.scrolls ? "text_scrolls" : "text_one_line");
        screen.publish(DictationSnapshot{});
    }
}

// Each of the pictures' channels as `over` drawn at `opacity` on `under`.
QColor blend(QColor over, double opacity, QColor under)
{
    return QColor::fromRgbF(float(opacity * over.redF() + (1 - opacity) * under.redF()),
                            float(opacity * over.greenF() + (1 - opacity) * under.greenF()),
                            float(opacity * over.blueF() + (1 - opacity) * under.blueF()));
}

// The pixels of `area` in `image` that are not within 4 of what `expected` gives for them.
int mismatches(const QImage &image, const QRect &area, const std::function<QColor(QPoint)> &expected)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += test::near(image.pixel(x, y), expected({x, y}), 4) ? 0 : 1;
        }
    }
    return count;
}

// The pill and a notice cross-fade, and the silence warning fades in and out, each over
// 220 ms of the indicator's clock. Midway both layers are partly there: every pixel is
// what each layer draws alone, blended at the opacities the fade has reached.
TEST(PillView, ThePillAndANoticeCrossFadeAndTheSilenceWarningFades)
{
    IndicatorScreen screen;
    DictationIndicator &view = screen.view();
    const QColor desk = IndicatorScreen::kDesk;
    const QImage pillAlone = screen.picture();
    const QRect pill = screen.rectOf(view.pill());
    // The pill's opaque middle, clear of its rounded ends and soft outline.
    const QRect pillInside = pill.adjusted(14, 4, -14, -4);

    QImage noticeAlone;
    DictationSnapshot failed;
    failed.notification = DictationNotification{DictationNotificationSeverity::error};
    screen.send(failed);
    EXPECT_EQ(view.noticeOpacity(), 0) << "nothing moves before the clock does";
    screen.clock.advance(110ms);
    {
        SCOPED_TRACE("pill to notice, midway");
        const double n = view.noticeOpacity();
        const double p = view.pillOpacity();
        EXPECT_GT(n, 0.3);
        EXPECT_LT(n, 0.7);
        EXPECT_NEAR(p, 1 - n, 1e-9);
        EXPECT_TRUE(view.pill()->isVisible() && view.notice()->isVisible());
        const QImage midway = screen.picture();
        screen.screenshot("fade_to_notice_midway");
        const QRect card = screen.rectOf(view.notice());
        EXPECT_EQ(screen.rectOf(view.pill()), pill) << "the pill stays where it was";
        screen.settle();
        noticeAlone = screen.picture();
        EXPECT_EQ(screen.rectOf(view.notice()), card) << "the notice stays where it came";
        // The notice, on top, is opaque inside its rounded outline; beneath it the pill.
        const QRect cardInside = card.adjusted(8, 8, -8, -8);
        EXPECT_EQ(mismatches(midway, cardInside, [&](QPoint at) {
                      return blend(noticeAlone.pixel(at), n, blend(pillAlone.pixel(at), p, desk));
                  }),
                  0);
        // And where the pill lies, it shows through: unlike the notice alone on the desk.
        EXPECT_GT(mismatches(midway, pillInside, [&](QPoint at) { return blend(noticeAlone.pixel(at), n, desk); }),
                  pillInside.width() * pillInside.height() * 9 / 10);
        EXPECT_FALSE(view.pill()->isVisible()) << "gone once the fade is over";
        EXPECT_EQ(view.noticeOpacity(), 1);
    }

    screen.send(DictationSnapshot{});
    screen.clock.advance(110ms);
    {
        SCOPED_TRACE("notice to pill, midway");
        const double n = view.noticeOpacity();
        const double p = view.pillOpacity();
        EXPECT_GT(p, 0.3);
        EXPECT_LT(p, 0.7);
        EXPECT_NEAR(n, 1 - p, 1e-9);
        const QImage midway = screen.picture();
        screen.screenshot("fade_to_pill_midway");
        const QRect card = screen.rectOf(view.notice());
        screen.settle();
        const QImage pillBack = screen.picture();
        EXPECT_EQ(screen.rectOf(view.pill()), pill);
        EXPECT_FALSE(view.notice()->isVisible());
        // The pill, now on top, where it is opaque; the notice at its opacity elsewhere.
        EXPECT_EQ(mismatches(midway, pillInside, [&](QPoint at) {
                      return blend(pillBack.pixel(at), p, blend(noticeAlone.pixel(at), n, desk));
                  }),
                  0);
        const QRect cardTop(card.left() + 8, card.top() + 8, card.width() - 16, pill.top() - 2 - card.top() - 8);
        ASSERT_GT(cardTop.height(), 4);
        EXPECT_EQ(mismatches(midway, cardTop, [&](QPoint at) { return blend(noticeAlone.pixel(at), n, desk); }), 0)
            << "the notice alone above the pill, at its opacity";
    }

    // The silence warning fades in above the pill and out again.
    DictationSnapshot silent = snapshotOf(DictationStatus::recording);
    screen.publish(silent);
    const QImage quiet = screen.picture();
    silent.microphoneSilent = true;
    screen.send(silent);
    screen.clock.advance(110ms);
    const double comingIn = view.warningOpacity();
    const QImage warningComing = screen.picture();
    screen.screenshot("silence_warning_midway");
    const QRect warning = screen.rectOf(view.silenceWarning());
    EXPECT_TRUE(view.silenceWarning()->isVisible());
    screen.settle();
    const QImage warned = screen.picture();
    EXPECT_EQ(screen.rectOf(view.silenceWarning()), warning);
    silent.microphoneSilent = false;
    screen.send(silent);
    screen.clock.advance(110ms);
    const double goingOut = view.warningOpacity();
    const QImage warningGoing = screen.picture();
    EXPECT_EQ(screen.rectOf(view.silenceWarning()), warning) << "its room stays while it fades";
    screen.settle();
    EXPECT_FALSE(view.silenceWarning()->isVisible());
    const QRect warningInside = warning.adjusted(8, 8, -8, -8);
    for (const auto &[name, opacity, picture] :
         {std::tuple{"coming", comingIn, warningComing}, std::tuple{"going", goingOut, warningGoing}}) {
        SCOPED_TRACE(name);
        EXPECT_GT(opacity, 0.3);
        EXPECT_LT(opacity, 0.7);
        EXPECT_EQ(mismatches(picture, warningInside,
                             [&](QPoint at) { return blend(warned.pixel(at), opacity, quiet.pixel(at)); }),
                  0);
    }
}

// Each state as pixels: the pill's fill and outline in its state's colours, its content's
// ink inside its rounded box, the cards, dots and overlay where they belong. Each state is
// kept as a picture too (with QV_SCREENSHOT_DIR set), for a person to look at.
TEST(PillView, Screenshots)
{
    const QColor black(0x08, 0x08, 0x08);
    const QColor starting(0x29, 0x29, 0x29);
    const QColor light(0xF4, 0xF4, 0xF4);
    const QColor button(0x38, 0x38, 0x38);
    const QColor red(0xF8, 0x71, 0x71);
    const QColor grey(0x7A, 0x7A, 0x7A);
    IndicatorScreen screen;
    QImage image;
    QRect pill;
    const auto take = [&](const char *name) {
        screen.screenshot(name);
        image = screen.picture();
        pill = screen.rectOf(screen.view().box());
    };
    // The fill inside the outline, the outline in the middle of the top edge, and the
    // content's ink in its colour: inside the box and centred. Only the middle band of
    // the pill counts for the ink, clear of the rounded outline's soft edge.
    const auto expectPill = [&](QSize size, const QColor &fill, const QColor &outline, const QColor &ink, int tolerance,
                                bool centred = true) {
        EXPECT_EQ(pill.size(), size);
        EXPECT_GT(test::shareOf(image, pill.adjusted(4, 4, -4, -4), fill, 6), 0.4) << "fill";
        EXPECT_TRUE(test::near(image.pixel(pill.center().x(), pill.top()), outline, 24)) << "outline";
        EXPECT_TRUE(test::near(image.pixel(pill.left(), pill.top()), IndicatorScreen::kDesk, 6)) << "rounded corner";
        const QRect band(pill.left() + 4, pill.center().y() - pill.height() / 6, pill.width() - 8, pill.height() / 3);
        const QRect content = test::colourBox(image, band, ink, tolerance);
        if (content.isEmpty()) {
            ADD_FAILURE() << "no content";
            return content;
        }
        if (centred) {
            EXPECT_LE(std::abs(content.center().x() - pill.center().x()), 1) << "centred horizontally";
        }
        return content;
    };

    take("idle");
    {
        SCOPED_TRACE("idle");
        const QRect wordmark = expectPill({83, 24}, black, QColor(0x4A, 0x4A, 0x4A), light, 40);
        EXPECT_LE(wordmark.width(), 83 - 2 * 12) << "the wordmark fits the inner spacing";
    }
    screen.hover(true);
    take("hover");
    {
        SCOPED_TRACE("hover: the microphone");
        const QRect microphone = expectPill({83, 36}, black, QColor(0x4A, 0x4A, 0x4A), light, 40);
        EXPECT_LE(microphone.width(), 18);
        EXPECT_LE(microphone.height(), 18);
    }
    screen.hover(false);

    screen.publish(snapshotOf(DictationStatus::starting));
    screen.clock.advance(300ms);
    take("starting");
    {
        SCOPED_TRACE("starting: the spinner");
        // Its rays fade round the circle: all of them together are the drawing.
        expectPill({83, 36}, starting, QColor(0x4A, 0x4A, 0x4A), QColor(0xC8, 0xC8, 0xC8), 40, false);
        const QRect spinner = test::inkBox(image, QRect(pill.center() - QPoint(12, 12), QSize(25, 25)), starting, 12);
        EXPECT_LE(spinner.width(), 15);
        EXPECT_LE(spinner.height(), 15);
        EXPECT_LE(std::abs(spinner.center().x() - pill.center().x()), 1);
        EXPECT_LE(std::abs(spinner.center().y() - pill.center().y()), 1);
    }

    DictationSnapshot recording = snapshotOf(DictationStatus::recording);
    recording.amplitudes = {0.0, 0.005, 0.01, 0.03, 0.05, 0.02, 0.008, 0.04, 0.015};
    recording.finalizingCount = 1;
    screen.publish(recording);
    take("recording_levels");
    {
        SCOPED_TRACE("recording: nine bars");
        const QRect bars = expectPill({83, 36}, black, QColor(0xB8, 0xB8, 0xB8), light, 40);
        EXPECT_NEAR(bars.width(), 59, 1);
        // The dots: one spinner circle 6 px right of the pill.
        const QRect dots = screen.rectOf(screen.view().dots());
        EXPECT_EQ(dots.left(), pill.right() + 1 + 6);
        EXPECT_GT(test::shareOf(image, dots, button, 6), 0.3);
    }

    recording.locked = true;
    recording.finalizingCount = 0;
    screen.publish(recording);
    take("locked");
    {
        SCOPED_TRACE("locked: cancel, bars, finish");
        const QRect content = expectPill({127, 36}, black, QColor(0xB8, 0xB8, 0xB8), button, 12);
        EXPECT_NEAR(content.width(), 127 - 2 * 8, 2) << "the buttons reach the inner spacing";
    }

    recording.microphoneSilent = true;
    recording.amplitudes = {};
    screen.publish(recording);
    take("silence_warning");
    {
        SCOPED_TRACE("silence warning above the pill");
        const QRect warning = screen.rectOf(screen.view().silenceWarning());
        EXPECT_EQ(warning.width(), 420);
        EXPECT_EQ(warning.bottom() + 1 + 6, pill.top());
        EXPECT_GT(test::shareOf(image, warning.adjusted(16, 16, -16, -16), black, 6), 0.5);
        EXPECT_FALSE(test::colourBox(image, warning.adjusted(16, 8, -16, -8), grey, 30).isEmpty()) << "no grey text";
        const QRect text = test::inkBox(image, warning.adjusted(16, 8, -16, -8), black, 40);
        EXPECT_NEAR(text.right(), warning.right() - 16, 2) << "right-aligned at the inner spacing";
    }

    DictationSnapshot failed;
    failed.notification = DictationNotification{DictationNotificationSeverity::error};
    failed.failedCount = 1;
    screen.publish(failed);
    take("error_notice");
    {
        SCOPED_TRACE("error notice");
        EXPECT_EQ(pill.width(), 420);
        EXPECT_GT(test::shareOf(image, pill.adjusted(24, 8, -24, -8), black, 6), 0.5);
        const QRect message = test::colourBox(image, pill.adjusted(16, 16, -16, -16), red, 60);
        ASSERT_FALSE(message.isEmpty()) << "no red message";
        const QRect dismiss = screen.rectOf(screen.view().notice()->findChild<QWidget *>(QStringLiteral("dictation-dismiss")));
        EXPECT_LT(message.right(), dismiss.left()) << "the message runs into the dismiss button";
    }
    DictationSnapshot info;
    info.notification = DictationNotification{
        DictationNotificationSeverity::info, QStringLiteral("Select a text field to dictate into"),
        QStringLiteral("Patient reports intermittent chest pain for three days, worse on exertion, relieved by rest. "
                       "No shortness of breath. Blood pressure 135 over 85. Plan: resting ECG, troponin, follow-up in "
                       "one week, and a stress test if the pain persists.")};
    screen.publish(info);
    take("info_notice");
    {
        SCOPED_TRACE("info notice with its text");
        const QRect box = screen.rectOf(screen.view().notice()->findChild<QWidget *>(QStringLiteral("DictationNoticeTextBox")));
        EXPECT_LE(box.height(), 72);
        const QRect text = test::inkBox(image, box, black, 40);
        ASSERT_FALSE(text.isEmpty());
        EXPECT_TRUE(pill.adjusted(16, 16, -16, -16).contains(text)) << "the text stays inside the card";
    }

    DictationSnapshot busy;
    busy.finalizingCount = 2;
    busy.failedCount = 1;
    screen.publish(busy);
    take("dots");
    {
        SCOPED_TRACE("dots");
        const QRect dots = screen.rectOf(screen.view().dots());
        EXPECT_EQ(dots.size(), QSize(22, 20));
        EXPECT_FALSE(test::colourBox(image, dots, red, 60).isEmpty()) << "the failed one's close icon";
    }

    // Dragging: the overlay darkens the whole window, the nearest zone lit.
    screen.hover(true);
    QWidget *pillView = &screen.pill();
    const QPointF start = screen.boxInWindow().center();
    screen.mouse(pillView, QEvent::MouseButtonPress, start, Qt::LeftButton);
    screen.mouse(pillView, QEvent::MouseMove, start + QPointF(0, -30), Qt::LeftButton);
    screen.mouse(pillView, QEvent::MouseMove, {150, 420}, Qt::LeftButton);
    screen.settle();
    screen.screenshot("dragging", screen.window->rect());
    image = screen.picture();
    {
        SCOPED_TRACE("dragging");
        const QColor dimmed(qRound(0x9A * 0.46), qRound(0xA4 * 0.46), qRound(0xB0 * 0.46));
        EXPECT_GT(test::shareOf(image, QRect(400, 20, 200, 100), dimmed, 4), 0.95) << "black at 54 % over the desk";
        // The left zone (160 × 280 at centre-left, 12 px in) is lit more than the right one.
        const QRect left(12 + 20, 400 - 140 + 20, 120, 240);
        const QRect right(1000 - 12 - 160 + 20, 400 - 140 + 20, 120, 240);
        EXPECT_GT(qGray(image.pixel(left.center())), qGray(image.pixel(right.center())) + 10);
    }
    screen.mouse(pillView, QEvent::MouseButtonRelease, {150, 420}, Qt::NoButton);
    screen.settle();
    take("docked_left");
    EXPECT_EQ(pill.left(), 12) << "docked at the left edge";
}

// The Wayland notice tells the command to bind: in every language the card shows it to
// its end, with the command's hyphens as typed.
TEST(PillView, TheWaylandNoticeShowsItsCommandInEveryLanguage)
{
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        IndicatorScreen screen;
        runTask(screen.locales.setLocale(language));
        const QString message = screen.locales.t().desktop().dictation().shortcutUnseen();
        DictationSnapshot notice;
        notice.notification = DictationNotification{DictationNotificationSeverity::info, message};
        screen.publish(notice);
        NoticeCard *card = screen.view().notice();
        ASSERT_TRUE(card->isVisible());
        auto *shown = card->findChild<QWidget *>(QStringLiteral("DictationNoticeMessage"));
        const QFontMetrics metrics(shown->font());
        EXPECT_GT(metrics.horizontalAdvance(message), shown->width()) << "longer than one line of the card";
        // Every line of it inside the card, and the card inside the window.
        EXPECT_GE(shown->height(),
                  metrics.boundingRect(QRect(0, 0, shown->width(), 1000), Qt::TextWordWrap, message).height());
        EXPECT_TRUE(card->rect().contains(QRect(shown->mapTo(card, QPoint()), shown->size())));
        EXPECT_TRUE(screen.window->rect().contains(screen.rectOf(card)));
        // "--" stays two hyphens.
        QTextLayout command(QStringLiteral("--"), shown->font());
        command.beginLayout();
        command.createLine();
        command.endLayout();
        EXPECT_EQ(command.glyphRuns().value(0).glyphIndexes().size(), 2);
        screen.screenshot(qPrintable(QStringLiteral("wayland_notice_%1").arg(language.languageCode())));
    }
}

} // namespace
} // namespace qv

/*
 * Builds the goals, profile and company question steps of the onboarding as widgets over one
 * shared OnboardingCubit. Input travels one way round: a press or an edit calls the cubit, the
 * cubit's stream delivers a new state, and render or the country picker adjusts the widgets that
 * differ from it. The constructors follow a fixed order: create the widgets, bring them in line
 * with the current state, then subscribe; the destructors cancel the subscription. The views and
 * the picker keep references to the cubit, which therefore has to outlive them. The helpers at the
 * top turn enum values into icons, labels and object names and assemble the common layout.
 */
#include "apps/desktop/features/onboarding/view/question_steps.h"

#include "apps/desktop/features/onboarding/bloc/onboarding_cubit.h"
#include "apps/desktop/features/onboarding/view/onboarding_steps.h"
#include "apps/desktop/features/onboarding/view/onboarding_view_context.h"
#include "apps/desktop/features/onboarding/view/onboarding_widgets.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/custom_text_form_field.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/wrap_layout.h"
#include "packages/localization/countries/country_catalogue.h"
#include "packages/localization/generated/translations.h"
#include "packages/localization/translation_provider.h"
#include "packages/theme/theme_data.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

namespace qv {

namespace {

// ---- goal icons: outlined line drawings on a 20 px grid ----

void drawPencil(QPainter &p, QPointF tip, qreal length)
{
    // A pencil from its tip up and to the right: two sides and the end cap.
    const QPointF end = tip + QPointF(length, -length);
    // This offset is at right angles to the pencil's direction (length, -length), so the second
    // side runs parallel to the first. With tip (10.5, 17) and length 6.5 the first side ends at
    // (17, 10.5) and the second at (18.6, 12.1), still inside the 20-unit grid.
    const QPointF side(1.6, 1.6);
    p.drawLine(tip, end);
    p.drawLine(tip + side, end + side);
    p.drawLine(end, end + side);
}

// Draws with the pen and brush the caller has set, in coordinates from 0 to 20; goalPixmap
// prepares both. A case that changes the painter has to restore it.
void drawGoalIcon(QPainter &p, OnboardingGoal goal)
{
    switch (goal) {
    case OnboardingGoal::writingEmails: {
        p.drawRoundedRect(QRectF(2.5, 4.5, 15, 11), 2, 2);
        QPainterPath flap;
        flap.moveTo(3, 5.5);
        flap.lineTo(10, 11);
        flap.lineTo(17, 5.5);
        p.drawPath(flap);
        break;
    }
    case OnboardingGoal::dictatingDocuments:
        p.drawRoundedRect(QRectF(4, 3.5, 12, 14), 2, 2);
        p.drawRoundedRect(QRectF(7.5, 2, 5, 3), 1, 1);
        p.drawLine(QPointF(7, 9), QPointF(13, 9));
        p.drawLine(QPointF(7, 12), QPointF(13, 12));
        p.drawLine(QPointF(7, 15), QPointF(11, 15));
        break;
    case OnboardingGoal::sendingMessages: {
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(2.5, 3.5, 15, 10.5), 3, 3);
        p.drawPath(bubble);
        QPainterPath tail;
        tail.moveTo(6, 14);
        tail.lineTo(5, 17.5);
        tail.lineTo(9.5, 14);
        p.drawPath(tail);
        break;
    }
    case OnboardingGoal::translatingTexts: {
        // A character-like sign on the left, a Latin "A" on the right.
        p.drawLine(QPointF(2.5, 5), QPointF(10, 5));
        p.drawLine(QPointF(6.2, 3), QPointF(6.2, 5));
        QPainterPath stroke;
        stroke.moveTo(8.5, 5);
        stroke.cubicTo(7.5, 9, 5.5, 11.5, 3, 13);
        p.drawPath(stroke);
        p.drawLine(QPointF(5, 8), QPointF(9.5, 12.5));
        QPainterPath a;
        a.moveTo(10.5, 17.5);
        a.lineTo(14, 9);
        a.lineTo(17.5, 17.5);
        p.drawPath(a);
        p.drawLine(QPointF(11.8, 14.5), QPointF(16.2, 14.5));
        break;
    }
    case OnboardingGoal::takingNotes:
        p.drawRoundedRect(QRectF(3, 3, 11, 14), 2, 2);
        p.drawLine(QPointF(5.5, 7), QPointF(11.5, 7));
        p.drawLine(QPointF(5.5, 10), QPointF(9.5, 10));
        drawPencil(p, QPointF(10.5, 17), 6.5);
        break;
    case OnboardingGoal::editingDocuments: {
        QPainterPath page;
        // Three strokes start from the top of the folded corner at (12, 2.5): the left outline,
        // the slanted right edge, and the fold itself. The outline stays open between (15.5, 9)
        // and (10, 17.5) to leave room for the pencil drawn across that corner.
        page.moveTo(12, 2.5);
        page.lineTo(4.5, 2.5);
        page.lineTo(4.5, 17.5);
        page.lineTo(10, 17.5);
        page.moveTo(12, 2.5);
        page.lineTo(15.5, 6);
        page.lineTo(15.5, 9);
        page.moveTo(12, 2.5);
        page.lineTo(12, 6);
        page.lineTo(15.5, 6);
        p.drawPath(page);
        drawPencil(p, QPointF(11.5, 18), 6);
        break;
    }
    case OnboardingGoal::somethingElse:
        p.save();
        // The brush takes the pen's colour before the pen is switched off; in the reverse order
        // the icon's colour would be lost and the dots would come out in the default pen colour.
        p.setBrush(p.pen().color());
        p.setPen(Qt::NoPen);
        for (qreal x : {4.5, 10.0, 15.5}) {
            p.drawEllipse(QPointF(x, 10), 1.7, 1.7);
        }
        p.restore();
        break;
    }
}

// Renders one icon at twice its logical size. The pixmap has 40 x 40 pixels, but with a device
// pixel ratio of 2 the painter still sees a 20 x 20 area, so the drawing code needs no scaling of
// its own.
QPixmap goalPixmap(OnboardingGoal goal, const QColor &color)
{
    constexpr qreal ratio = 2.0;
    QPixmap pixmap(QSize(20, 20) * ratio);
    // The ratio has to be set before the painter is opened, because the painter takes its
    // coordinate scale from the pixmap at that moment.
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, so it is cleared before anything is drawn; the
    // transparent ground lets the button's own background show through.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The width is in logical units: 1.5 units cover 3 pixels at ratio 2.
    p.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    drawGoalIcon(p, goal);
    return pixmap;
}

// The icon in the colour of an outlined button, and in that of a filled one while selected.
QIcon goalIcon(OnboardingGoal goal, const QWidget *context)
{
    const ThemeDataContainer &theme = themeOf(context);
    QIcon icon;
    // The Off and On states hold two separately drawn pixmaps, because a pixmap cannot be
    // recoloured by the button. The colours are fixed here, so a different theme needs a new icon.
    icon.addPixmap(goalPixmap(goal, theme.buttons.outlined.foreground), QIcon::Normal, QIcon::Off);
    icon.addPixmap(goalPixmap(goal, theme.buttons.filled.foreground), QIcon::Normal, QIcon::On);
    return icon;
}

QString goalText(OnboardingGoal goal, const Translations &t)
{
    const auto &goals = t.desktop().onboarding().goals();
    // The switch has no default, so a compiler that warns about unhandled enumerators can point at
    // a goal added later. A value outside the list falls through to the empty string below.
    switch (goal) {
    case OnboardingGoal::writingEmails: return goals.writingEmails();
    case OnboardingGoal::dictatingDocuments: return goals.dictatingDocuments();
    case OnboardingGoal::sendingMessages: return goals.sendingMessages();
    case OnboardingGoal::translatingTexts: return goals.translatingTexts();
    case OnboardingGoal::takingNotes: return goals.takingNotes();
    case OnboardingGoal::editingDocuments: return goals.editingDocuments();
    case OnboardingGoal::somethingElse: return goals.somethingElse();
    }
    return {};
}

// The name is built from the enum value and not from the translated label, so it does not change
// with the interface language.
QString goalKey(OnboardingGoal goal)
{
    return QStringLiteral("onboarding-goal-") + toString(goal);
}

// The size ranges read the same in every language.
QString sizeText(CompanySize size, const Translations &t)
{
    switch (size) {
    case CompanySize::justMyself: return t.desktop().onboarding().company().justMyself();
    case CompanySize::twoToFour: return QStringLiteral("2-4");
    case CompanySize::fiveToNine: return QStringLiteral("5-9");
    case CompanySize::tenToTwentyFour: return QStringLiteral("10-24");
    case CompanySize::twentyFiveToFortyNine: return QStringLiteral("25-49");
    case CompanySize::fiftyToNinetyNine: return QStringLiteral("50-99");
    case CompanySize::moreThanHundred: return QStringLiteral("100+");
    }
    // Reached only for a value that is none of the enumerators above; its button would carry an
    // empty label.
    return {};
}

// "Company (optional)": the field's text with the catalogue's "Optional" in lower case.
QString optionalLabel(const QString &label, const Translations &t)
{
    return label + QStringLiteral(" (") + t.app().optional().toLower() + u')';
}

// The label is returned without a parent, so the caller has to pass it to something that takes it
// over; the goals and profile views put it into their GuidedStep.
QLabel *descriptionLabel(const QString &text)
{
    auto *label = new QLabel(text);
    label->setObjectName(QStringLiteral("onboarding-step-description"));
    label->setWordWrap(true);
    return label;
}

// A column of the given widgets, `gap` apart.
QWidget *column(const QList<QWidget *> &children, int gap)
{
    auto *holder = new QWidget;
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(gap);
    // Adding a child to the layout also makes the holder its parent. The profile fields are
    // created as children of the view and move under the holder here, so they are then deleted
    // together with it.
    for (QWidget *child : children) {
        layout->addWidget(child);
    }
    return holder;
}

// The step screen as the onboarding shows it: the frame alone fills the holder.
QWidget *framed(GuidedStep *step, QWidget *holder)
{
    // The layout installs itself on the holder, which must not have one yet, and the step becomes
    // the holder's child. The views pass themselves as holder and ignore the returned pointer.
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(step);
    return holder;
}

// Named arguments for textField. The defaults let a caller leave out what it does not need, as the
// profile fields do with the validator, but designated initializers have to keep the order of
// declaration.
struct FieldParams {
    QString label{};
    QString text{};
    std::function<void(const QString &)> onChanged{};
    QString hint{};
    CustomTextFormField::Validator validator{};
    KeyboardType keyboardType = KeyboardType::text;
};

// Takes the parameters by value so that the two callbacks can be moved on into the field's options
// instead of being copied.
CustomTextFormField *textField(FieldParams params, const QString &key, QWidget *parent)
{
    CustomTextFormField::Options options;
    options.labelText = params.label;
    options.text = params.text;
    options.onChanged = std::move(params.onChanged);
    options.validator = std::move(params.validator);
    options.keyboardType = params.keyboardType;
    options.hintText = params.hint;
    auto *field = new CustomTextFormField(std::move(options), parent);
    // The key names the inner input and not the surrounding form field, so a lookup by object name
    // finds the widget that receives the typing.
    field->input()->setObjectName(key);
    return field;
}

// Gives null when the field's input is some other kind of widget. ProfileView connects to the
// result directly, so its fields have to be built on a QLineEdit.
QLineEdit *lineOf(const CustomTextFormField *field)
{
    return qobject_cast<QLineEdit *>(field->input());
}

// Gives `widget` the focus once the step is on screen.
void focusWhenShown(QWidget *widget)
{
    QPointer<QWidget> target(widget);
    // The call is queued, so it runs when control is back in the event loop and not in the middle
    // of the view's constructor, where the widget is not yet visible.
    QMetaObject::invokeMethod(
        widget,
        [target] {
            // The guarded pointer reads null once the widget has been destroyed, so the callback
            // never touches a deleted target.
            if (target) {
                target->setFocus(Qt::OtherFocusReason);
            }
        },
        Qt::QueuedConnection);
}

} // namespace

// ---- goals ----

GoalsView::GoalsView(OnboardingCubit &cubit, QWidget *parent) : QWidget(parent), _cubit(cubit)
{
    setObjectName(QStringLiteral("GoalsView"));
    // Texts and theme are looked up through the parent once, during construction. The view does
    // not read them again, so another language shows up only in a newly built view.
    const Translations &t = textsAt(parent);
    const auto &texts = t.desktop().onboarding();
    auto *description = descriptionLabel(texts.goals().description());
    applyTextStyle(description, themeOf(parent).typography[TextSlot::bodyMedium]);

    auto *choices = new QWidget(this);
    auto *flow = new WrapLayout(10, 10, choices);
    for (OnboardingGoal goal : kOnboardingGoals) {
        // The press callback only reports to the cubit, and render settles the selection from the
        // state that follows. The goal is captured by value because the callback outlives the
        // loop.
        auto *button = new SelectableButton({.selected = false,
                                             .label = goalText(goal, t),
                                             .onPressed = [this, goal] { _cubit.toggleGoal(goal); },
                                             .key = goalKey(goal),
                                             .icon = goalIcon(goal, parent),
                                             .style = QStringLiteral("QPushButton { padding: 14px 16px; min-height: 22px; }")},
                                            choices);
        flow->addWidget(button);
        // The map holds plain pointers; the buttons belong to the choices widget. Both render and
        // goalButton depend on an entry for each goal offered, since goalButton uses at(), which
        // throws for a missing key.
        _goals.emplace(goal, button);
    }
    // Continue starts with an empty callback. render compares isEnabled() with the state to decide
    // whether a callback has to be set, so it counts on an empty one meaning a disabled button.
    _continue = new PrimaryButton(texts.buttons().kContinue(), {}, this);
    _continue->setObjectName(QStringLiteral("onboarding-continue"));
    framed(new GuidedStep(cubit,
                          {.showBack = true,
                           .showSkip = false,
                           .title = texts.goals().title(),
                           .description = description,
                           .content = choices,
                           .footer = _continue},
                          this),
           this);
    // Buttons and Continue start in their neutral form, so this first call brings in goals that
    // were chosen earlier, for instance when the user returns to the step. It reads _goals and
    // _continue, which both have to be filled by now.
    render(cubit.state());
    _states = cubit.stream().listen([this](const OnboardingState &state) { render(state); });
}

GoalsView::~GoalsView()
{
    // The listener holds a plain pointer to this view, so it is cancelled before the members and
    // child widgets go away.
    _states.cancel();
}

void GoalsView::render(const OnboardingState &state)
{
    for (const auto &[goal, button] : _goals) {
        // Only buttons that disagree with the state are touched. If the state held writingEmails
        // and now also holds takingNotes, just the takingNotes button gets a call.
        if (button->isSelected() != state.goals.contains(goal)) {
            button->setSelected(state.goals.contains(goal));
        }
    }
    // Acts only when the permission to continue has changed, so a run of states with the same
    // answer leaves the installed callback alone.
    if (state.canContinueGoals() != _continue->isEnabled()) {
        if (state.canContinueGoals()) {
            // The result of confirmGoals is handed back to startFrom and not dropped; the profile
            // and company steps call their confirm method directly.
            _continue->setOnPressed([this] { startFrom(this, [this] { return _cubit.confirmGoals(); }); });
        } else {
            _continue->setOnPressed({});
        }
    }
}

// ---- profile ----

ProfileView::ProfileView(OnboardingCubit &cubit, QWidget *parent) : QWidget(parent), _cubit(cubit)
{
    setObjectName(QStringLiteral("ProfileView"));
    const Translations &t = textsAt(parent);
    const auto &texts = t.desktop().onboarding();
    const OnboardingState &state = cubit.state();
    auto *description = descriptionLabel(texts.profile().description());
    applyTextStyle(description, themeOf(parent).typography[TextSlot::bodyMedium]);

    // The initial text comes from the state, so earlier input reappears when the step is built
    // again. From then on the text flows only from the field to the cubit.
    auto *name = textField({.label = texts.profile().name(),
                            .text = state.name,
                            .onChanged = [this](const QString &text) { _cubit.updateName(text); },
                            .hint = texts.profile().nameExample()},
                           QStringLiteral("onboarding-name"), this);
    auto *company = textField({.label = optionalLabel(texts.company().name(), t),
                               .text = state.companyName,
                               .onChanged = [this](const QString &text) { _cubit.updateCompanyName(text); },
                               .hint = texts.company().nameExample()},
                              QStringLiteral("onboarding-company-name"), this);
    auto *ehr = textField({.label = optionalLabel(texts.profile().ehrSystem(), t),
                           .text = state.ehrSystem,
                           .onChanged = [this](const QString &text) { _cubit.updateEhrSystem(text); }},
                          QStringLiteral("onboarding-ehr-system"), this);
    // Enter moves on to the next field; in the last one it submits the step.
    QLineEdit *companyLine = lineOf(company);
    QLineEdit *ehrLine = lineOf(ehr);
    // The line that receives the focus is also the context object of the connection, so Qt removes
    // the connection when that line is destroyed and the captured pointer is not used afterwards.
    connect(lineOf(name), &QLineEdit::returnPressed, companyLine, [companyLine] { companyLine->setFocus(Qt::TabFocusReason); });
    connect(companyLine, &QLineEdit::returnPressed, ehrLine, [ehrLine] { ehrLine->setFocus(Qt::TabFocusReason); });
    connect(ehrLine, &QLineEdit::returnPressed, this, [this] { _cubit.confirmProfile(); });

    _continue = new PrimaryButton(texts.buttons().kContinue(), {}, this);
    _continue->setObjectName(QStringLiteral("onboarding-continue"));
    framed(new GuidedStep(cubit,
                          {.showBack = false,
                           .showSkip = true,
                           .title = texts.profile().title(),
                           .description = description,
                           .content = column({name, company, ehr}, 20),
                           .footer = _continue},
                          this),
           this);
    // The field already sits in its final place in the widget tree here, because column and framed
    // have moved it under the step.
    focusWhenShown(name->input());
    render(state);
    _states = cubit.stream().listen([this](const OnboardingState &state) { render(state); });
}

ProfileView::~ProfileView()
{
    _states.cancel();
}

void ProfileView::render(const OnboardingState &state)
{
    // Only Continue follows the state. The text fields are left alone, so typing is not disturbed
    // by the states it causes, but a name changed elsewhere in the state would not appear in the
    // open field.
    if (state.canContinueProfile() != _continue->isEnabled()) {
        if (state.canContinueProfile()) {
            _continue->setOnPressed([this] { _cubit.confirmProfile(); });
        } else {
            _continue->setOnPressed({});
        }
    }
}

// ---- country picker ----

CountryPicker::CountryPicker(OnboardingCubit &cubit, QWidget *parent) : QComboBox(parent)
{
    setObjectName(QStringLiteral("onboarding-country"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Together with a minimum of one character this keeps the longest country name from dictating
    // the width; the expanding policy then lets the picker fill its row.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(1);
    const ThemeDataContainer &theme = themeOf(parent);
    const TextStyle body = theme.typography[TextSlot::bodyMedium];
    applyTextStyle(this, body);
    const QColor surface = theme.colorScheme.surface;
    // The stock arrow is switched off because paintEvent draws its own. That arrow spans from 17
    // to 7 px before the right edge, so the 28 px right padding keeps the country name clear of
    // it; a change to either needs a look at the other.
    setStyleSheet(QStringLiteral("QComboBox { border: none; background: transparent; padding: 4px 28px 4px 0px;"
                                 " font-family: \"%1\"; font-size: %2px; color: %3; }"
                                 " QComboBox::drop-down { border: none; width: 24px; } QComboBox::down-arrow { image: none; }"
                                 " QComboBox QAbstractItemView { background: %4; border: 1px solid %5; border-radius: 15px;"
                                 " padding: 6px; outline: none; }")
                      .arg(body.family)
                      .arg(body.size)
                      .arg(body.color.name(), surface.name(), theme.input.borderColor.name()));

    const AppLocale locale = TranslationProvider::of(parent).locale();
    // The visible item is the translated name, and the code travels along as item data. The
    // selection is stored and looked up by code, so it does not depend on the language or on the
    // order of the list.
    for (const CountryEntry &country : CountryCatalogue::embedded().entries(locale)) {
        addItem(country.name, country.code);
    }
    setPlaceholderText(textsAt(parent).desktop().onboarding().profile().selectCountry());
    // Has to come after the items are added, since it searches them. It also undoes the selection
    // a combo box makes by itself when its first item is added, so that the placeholder appears
    // while no country is chosen.
    show(cubit.state().countryCode);
    // The activated signal comes from a choice by the user and not from setCurrentIndex, so
    // updates made by show are not reported back to the cubit.
    connect(this, &QComboBox::activated, this, [this, &cubit](int index) {
        const QString code = itemData(index).toString();
        if (!code.isEmpty()) {
            cubit.updateCountry(code);
        }
    });
    _states = cubit.stream().listen([this](const OnboardingState &state) {
        // States also arrive for other fields, such as the phone number. Comparing with the last
        // shown code keeps those from resetting the current row.
        if (state.countryCode != _shownCode) {
            show(state.countryCode);
        }
    });
}

CountryPicker::~CountryPicker()
{
    _states.cancel();
}

// Shares its name with QWidget::show and hides it in this class, so making the picker visible by
// call has to go through a QWidget pointer. Without a code, or with one that is not in the list,
// the index becomes -1 and the placeholder is displayed.
void CountryPicker::show(const std::optional<QString> &code)
{
    _shownCode = code;
    // Blocks the picker's signals until the end of the function, so listeners do not take this
    // change for input.
    const QSignalBlocker quiet(this);
    setCurrentIndex(code ? findData(*code) : -1);
}

int CountryPicker::menuHeight() const
{
    // A window 600 px high gives a menu of 300 px; at 900 px the half would be 450, so the limit
    // of 360 applies.
    return qMin(window()->height() / 2, kMaximumMenuHeight);
}

void CountryPicker::showPopup()
{
    // The menu shows as many rows as fit its height.
    const int row = qMax(1, view()->sizeHintForRow(0));
    // With a menu height of 300 and rows of 28 px this gives 10 rows. The lower bounds of 1
    // prevent a division by zero or by the negative hint of an empty list, and keep at least one
    // row visible. It has to precede the base call, which sizes the menu by this number.
    setMaxVisibleItems(qMax(1, menuHeight() / row));
    // The flag is what paintEvent reads to choose the arrow's direction; update only schedules
    // that repaint.
    _open = true;
    update();
    QComboBox::showPopup();
}

void CountryPicker::hidePopup()
{
    QComboBox::hidePopup();
    _open = false;
    update();
}

void CountryPicker::keyPressEvent(QKeyEvent *event)
{
    // Enter opens the menu, as Space does.
    if (isPlainEnter(*event)) {
        showPopup();
        return;
    }
    // Typed letters would jump to a matching country: the list offers no search.
    if (!event->text().isEmpty() && event->text().at(0).isPrint()) {
        event->accept();
        return;
    }
    // Keys without printable text, such as the arrow keys, keep their usual combo box behaviour.
    QComboBox::keyPressEvent(event);
}

void CountryPicker::paintEvent(QPaintEvent *event)
{
    // The base class paints first, so the arrow ends up on top of the background and text.
    QComboBox::paintEvent(event);
    // The arrow points up while the menu is open.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Text), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF centre(width() - 12.0, height() / 2.0);
    // The y axis points down, so a positive value puts the middle point below the two ends. In a
    // closed picker of 200 x 30 the line runs from (183, 12.5) through (188, 17.5) to (193, 12.5);
    // the negative value mirrors it.
    const qreal tip = _open ? -2.5 : 2.5;
    QPainterPath arrow;
    arrow.moveTo(centre + QPointF(-5, -tip));
    arrow.lineTo(centre + QPointF(0, tip));
    arrow.lineTo(centre + QPointF(5, -tip));
    painter.drawPath(arrow);
}

// ---- company ----

CompanyView::CompanyView(OnboardingCubit &cubit, QWidget *parent) : QWidget(parent), _cubit(cubit)
{
    setObjectName(QStringLiteral("CompanyView"));
    const Translations &t = textsAt(parent);
    const auto &texts = t.desktop().onboarding();
    const ThemeDataContainer &theme = themeOf(parent);
    const OnboardingState &state = cubit.state();

    auto *question = new QLabel(texts.company().size());
    question->setWordWrap(true);
    applyTextStyle(question, theme.typography[TextSlot::bodyMedium]);

    auto *sizes = new QWidget(this);
    auto *flow = new WrapLayout(10, 10, sizes);
    const TextStyle body = theme.typography[TextSlot::bodyMedium];
    const QString compact = QStringLiteral("QPushButton { padding: 8px 16px; min-height: 0px; min-width: 0px;"
                                           " border-radius: 15px; font-family: \"%1\"; font-size: %2px; font-weight: %3; }")
                                .arg(body.family)
                                .arg(body.size)
                                .arg(body.weight);
    for (CompanySize size : kCompanySizes) {
        auto *button = new SelectableButton({.selected = false,
                                             .label = sizeText(size, t),
                                             .onPressed = [this, size] { _cubit.updateCompanySize(size); },
                                             .key = QStringLiteral("onboarding-company-size-") + toString(size),
                                             .icon = std::nullopt,
                                             .style = compact},
                                            sizes);
        flow->addWidget(button);
        _sizes.emplace(size, button);
    }

    auto *countryField = new QFrame(this);
    countryField->setObjectName(QStringLiteral("onboarding-country-field"));
    const QColor surface = theme.colorScheme.surface;
    // A theme may leave the tertiary colour unset. An invalid QColor would give its name as black,
    // so the secondary colour is used instead.
    const QColor border = theme.colorScheme.tertiary.isValid() ? theme.colorScheme.tertiary : theme.colorScheme.secondary;
    // The selector names this one frame; without it the border and background would also be
    // applied to the label and the picker inside.
    countryField->setStyleSheet(
        QStringLiteral("#onboarding-country-field { border: 1px solid %1; border-radius: 10px; background: %2; }")
            .arg(border.name(), surface.name()));
    auto *countryLayout = new QVBoxLayout(countryField);
    countryLayout->setContentsMargins(12, 8, 12, 8);
    countryLayout->setSpacing(2);
    auto *countryLabel = new QLabel(optionalLabel(texts.profile().country(), t), countryField);
    applyTextStyle(countryLabel, theme.typography[TextSlot::labelMedium]);
    countryLayout->addWidget(countryLabel);
    auto *country = new CountryPicker(cubit, countryField);
    // Named by its label, as a text field is, also before a country is chosen.
    countryLabel->setBuddy(country);
    country->setAccessibleName(countryLabel->text());
    countryLayout->addWidget(country);

    // Copied into the validator by value, because the field keeps calling the validator after this
    // constructor has returned.
    const QString invalid = texts.company().invalidPhoneNumber();
    _phone = textField({.label = optionalLabel(texts.company().phoneNumber(), t),
                        .text = state.phoneNumber,
                        .onChanged =
                            [this](const QString &text) {
                                // The cubit gets the number even when it is invalid, so the state
                                // matches what is typed; the error display is refreshed
                                // afterwards. _phone is read through this at the time of the call,
                                // because it is assigned only after textField has returned.
                                _cubit.updatePhoneNumber(text);
                                _phone->validate();
                            },
                        .hint = texts.company().phoneExample(),
                        .validator = [invalid](const QString &text) -> std::optional<QString> {
                            if (isValidPhoneNumber(text)) {
                                return std::nullopt;
                            }
                            return invalid;
                        },
                        .keyboardType = KeyboardType::phone},
                       QStringLiteral("onboarding-phone-number"), this);
    // A stored number is checked at once, so an invalid one shows its message when the step opens
    // and not only after the next edit.
    _phone->validate();

    auto *content = new QWidget(this);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(question);
    layout->addSpacing(12);
    layout->addWidget(sizes);
    layout->addSpacing(24);
    layout->addWidget(countryField);
    layout->addSpacing(24);
    layout->addWidget(_phone);

    _continue = new PrimaryButton(texts.buttons().kContinue(), {}, this);
    _continue->setObjectName(QStringLiteral("onboarding-continue"));
    framed(new GuidedStep(cubit,
                          {.showBack = true,
                           .showSkip = false,
                           .title = texts.company().title(),
                           .content = content,
                           .footer = _continue},
                          this),
           this);
    render(state);
    _states = cubit.stream().listen([this](const OnboardingState &state) { render(state); });
}

CompanyView::~CompanyView()
{
    _states.cancel();
}

void CompanyView::render(const OnboardingState &state)
{
    // Each button is compared with the one size in the state, so at most one stays selected. Going
    // from twoToFour to fiveToNine switches "2-4" off and "5-9" on and leaves the rest untouched.
    for (const auto &[size, button] : _sizes) {
        if (button->isSelected() != (state.companySize == size)) {
            button->setSelected(state.companySize == size);
        }
    }
    if (state.canContinueCompany() != _continue->isEnabled()) {
        if (state.canContinueCompany()) {
            _continue->setOnPressed([this] { _cubit.confirmCompany(); });
        } else {
            _continue->setOnPressed({});
        }
    }
}

// ---- builders ----

QWidget *buildProfileView(OnboardingCubit &cubit, QWidget *parent)
{
    // The builders return a plain QWidget, so a caller can create a step without knowing its
    // class. The view is deleted with its parent.
    return new ProfileView(cubit, parent);
}

QWidget *buildCompanyView(OnboardingCubit &cubit, QWidget *parent)
{
    return new CompanyView(cubit, parent);
}

QWidget *buildGoalsView(OnboardingCubit &cubit, QWidget *parent)
{
    return new GoalsView(cubit, parent);
}

} // namespace qv
